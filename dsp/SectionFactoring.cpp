/*
 * Factors a design in a fixed pipeline. Common roots cancel in one merge over the stored order.
 * Poles and zeros are reduced to one member per conjugate pair, with the poles sorted nearest the
 * unit circle first, then expanded again, and real roots are grouped. Each pole pair takes the
 * nearest unused zero pair. Sections are then built from the pairs last to first, so the section
 * holding the first pole pair, the one nearest the circle, runs last and carries the gain.
 */
#include "dsp/SectionFactoring.h"

#include "dsp/RootLists.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tavrin {

namespace {
using Root = FilterDesign::Root;
using Roots = std::vector<Root>;

bool lexicographicallyLess(const Root& a, const Root& b)
{
    return a.real() < b.real() || (a.real() == b.real() && a.imag() < b.imag());
}

// One merge pass over the stored order: equal heads cancel, otherwise the smaller head is kept.
void cancelCommonRoots(const Roots& poles, const Roots& zeros, Roots& keptPoles, Roots& keptZeros)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < poles.size() || j < zeros.size()) {
        // Only exactly equal heads cancel; a pole and a zero that match but meet other heads first
        // in the merge are both kept.
        if (i < poles.size() && j < zeros.size() && poles[i] == zeros[j]) {
            ++i;
            ++j;
        } else if (i == poles.size()) {
            keptZeros.push_back(zeros[j++]);
        } else if (j == zeros.size()) {
            keptPoles.push_back(poles[i++]);
        } else if (lexicographicallyLess(poles[i], zeros[j])) {
            keptPoles.push_back(poles[i++]);
        } else {
            keptZeros.push_back(zeros[j++]);
        }
    }
}

// Moves each real root's next real successor right behind it, so real roots pair up.
void groupRealRoots(Roots& roots)
{
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (roots[i].imag() != 0.0) continue;
        for (std::size_t k = i + 1; k < roots.size(); ++k) {
            if (roots[k].imag() == 0.0) {
                std::rotate(roots.begin() + static_cast<std::ptrdiff_t>(i),
                            roots.begin() + static_cast<std::ptrdiff_t>(k),
                            roots.begin() + static_cast<std::ptrdiff_t>(k + 1));
                break;
            }
        }
    }
}

using ZeroSlots = std::vector<std::optional<Root>>;

void appendZeroPair(const Roots& zeros, std::size_t j, ZeroSlots& slots)
{
    slots.emplace_back(zeros[j]);
    // A pair starting at the last zero has no second member; the empty slot keeps two slots per
    // pair, so slot u lines up with pole u in the section loop.
    slots.push_back(j + 1 < zeros.size() ? std::optional<Root>(zeros[j + 1]) : std::nullopt);
}

// Zero pairs in the order of the pole pairs they serve, then the unmatched ones.
ZeroSlots matchZeroPairs(const Roots& poles, const Roots& zeros)
{
    std::vector<bool> used(zeros.size(), false);
    ZeroSlots slots;
    for (std::size_t i = 0; i < poles.size(); i += 2) {
        std::optional<std::size_t> best;
        double nearest = std::numeric_limits<double>::infinity();
        // Only even indices are candidates, each standing for the pair that starts there; the
        // distance is from the pole pair's first pole to that pair's first zero.
        for (std::size_t j = 0; j < zeros.size(); j += 2) {
            if (used[j]) continue;
            const Root d = poles[i] - zeros[j];
            const double distance = std::hypot(d.real(), d.imag());
            if (distance < nearest) {
                nearest = distance;
                best = j;
            }
        }
        // Once the zero pairs run out, every later pole pair finds none too, so it adds no slots
        // and becomes an all-pole section.
        if (!best) continue;
        used[*best] = true;
        appendZeroPair(zeros, *best, slots);
    }
    for (std::size_t j = 0; j < zeros.size(); j += 2)
        if (!used[j]) appendZeroPair(zeros, j, slots);
    return slots;
}

Fraction makeSection(const Roots& poles, const Roots& zeros, double gain)
{
    std::vector<double> den = poly(poles);
    std::vector<double> num = poly(zeros);
    // Dividing by den[0] makes the denominator monic and scales the numerator by gain / a0; with
    // no poles poly gives [1], so a0 is 1.
    const double a0 = den[0];
    for (double& a : den) a /= a0;
    for (double& b : num) b *= gain / a0;
    // Both parts are padded to three coefficients with zeros: a first-order denominator [1, −0.5]
    // becomes [1, −0.5, 0].
    Fraction section{std::vector<double>(3, 0.0), std::vector<double>(3, 0.0)};
    std::copy_n(den.begin(), std::min<std::size_t>(den.size(), 3), section.denominator.begin());
    std::copy_n(num.begin(), std::min<std::size_t>(num.size(), 3), section.numerator.begin());
    return section;
}
}  // namespace

std::vector<Fraction> factorIntoSections(const FilterDesign& design)
{
    Roots keptPoles;
    Roots keptZeros;
    cancelCommonRoots(design.poles, design.zeros, keptPoles, keptZeros);

    Roots pairedPoles = cplxpair(keptPoles);
    std::stable_sort(pairedPoles.begin(), pairedPoles.end(), unitCircleDistance);
    Roots poles = doubleUp(pairedPoles);
    Roots zeros = doubleUp(cplxpair(keptZeros));
    groupRealRoots(poles);
    groupRealRoots(zeros);

    const ZeroSlots slots = matchZeroPairs(poles, zeros);
    // There are enough sections for every pole pair and every zero pair: 3 poles and 2 zero slots
    // give max(2, 1) = 2.
    const std::size_t count = std::max((poles.size() + 1) / 2, slots.size() / 2);
    std::vector<Fraction> sections;
    // With no roots left, a gain other than 1 still gets a constant section; a gain of exactly 1
    // gives an empty cascade.
    if (count == 0 && design.gain != 1.0) sections.push_back(makeSection({}, {}, design.gain));
    sections.reserve(count);
    // The last pole pair becomes the first section; the section of the first pair (t = 0)
    // carries the gain.
    for (std::size_t k = 0; k < count; ++k) {
        // Example: with count 3, k = 0, 1, 2 take pairs starting at t = 4, 2, 0.
        const std::size_t t = 2 * (count - 1 - k);
        Roots sectionPoles;
        Roots sectionZeros;
        for (std::size_t u = t; u < t + 2; ++u) {
            if (u < poles.size()) sectionPoles.push_back(poles[u]);
            if (u < slots.size() && slots[u]) sectionZeros.push_back(*slots[u]);
        }
        sections.push_back(makeSection(sectionPoles, sectionZeros, t == 0 ? design.gain : 1.0));
    }
    return sections;
}

}  // namespace tavrin
