/*
 * Implements the root-list helpers with plain loops over vectors taken by value. cplxpair marks
 * used partners in a side array of flags, doubleUp rebuilds both conjugates from the one member
 * kept, and poly multiplies the factors out one root at a time in complex arithmetic, keeping only
 * the real parts at the end.
 */
#include "dsp/RootLists.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace tavrin {

bool unitCircleDistance(std::complex<double> a, std::complex<double> b)
{
    const double distanceA = std::abs(std::hypot(a.real(), a.imag()) - 1.0);
    const double distanceB = std::abs(std::hypot(b.real(), b.imag()) - 1.0);
    return distanceA < distanceB;
}

std::vector<std::complex<double>> cplxpair(std::vector<std::complex<double>> roots)
{
    std::vector<bool> taken(roots.size(), false);
    std::vector<std::complex<double>> result;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (taken[i]) continue;
        if (roots[i].imag() != 0.0) {
            std::size_t partner = roots.size();
            double nearest = std::numeric_limits<double>::infinity();
            // The partner is the later unused root nearest the conjugate of roots[i]: the distance
            // is taken on the real difference and the sum of the imaginary parts, so (0.5, 0.3)
            // and (0.5, −0.3) are 0 apart.
            for (std::size_t j = i + 1; j < roots.size(); ++j) {
                if (taken[j]) continue;
                const double distance =
                    std::hypot(roots[i].real() - roots[j].real(), roots[i].imag() + roots[j].imag());
                if (distance < nearest) {
                    nearest = distance;
                    partner = j;
                }
            }
            // With no unused root after i, partner stays roots.size(), nothing is marked, and the
            // root is kept on its own.
            if (partner < roots.size()) taken[partner] = true;
        }
        result.push_back(roots[i]);
    }
    return result;
}

std::vector<std::complex<double>> doubleUp(std::vector<std::complex<double>> roots)
{
    std::vector<std::complex<double>> result;
    result.reserve(2 * roots.size());
    for (const auto& root : roots) {
        if (root.imag() == 0.0) {
            result.push_back(root);
        } else {
            result.emplace_back(root.real(), std::abs(root.imag()));
            result.emplace_back(root.real(), -std::abs(root.imag()));
        }
    }
    return result;
}

std::vector<double> poly(std::vector<std::complex<double>> roots)
{
    std::vector<std::complex<double>> c{1.0};
    for (const auto& root : roots) {
        c.push_back(0.0);
        // Each root multiplies by (z − r); running k downward lets c[k − 1] still hold its old
        // value. Example: roots 2 and 3 give [1], then [1, −2], then [1, −5, 6].
        for (std::size_t k = c.size() - 1; k > 0; --k) c[k] += -root * c[k - 1];
    }
    std::vector<double> real(c.size());
    for (std::size_t k = 0; k < c.size(); ++k) real[k] = c[k].real();
    return real;
}

}  // namespace tavrin
