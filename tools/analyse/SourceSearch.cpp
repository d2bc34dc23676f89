/*
 * Finds source directions in the band covariance by the power of a max-rE beam steered over the
 * sphere. findSources evaluates beamPower on a spiral grid, keeps each grid point that beats every
 * neighbour within 6 degrees, sorts these by power and refines them one by one with a pattern
 * search. It drops a refined peak that lies too close to a stronger one already accepted.
 * beamPower weights the channels through beamWeights and divides out the on-axis gain, so a lone
 * plane wave reads its own mean square. pairSources matches found to true directions by trying
 * every permutation.
 */
#include "SourceSearch.h"

#include "SphericalHarmonics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

namespace tavrin::analyse {
namespace {

constexpr double degree = std::numbers::pi / 180.0;
constexpr int gridSize = 8000;             // about 2.3 degrees apart
constexpr double neighbourhoodDeg = 6.0;   // a local maximum beats every grid point this close

// Legendre polynomial P_n(x) by the three-term recurrence from P_0 = 1 and P_1 = x; for example
// P_2(0.5) = (3 · 0.5 · 0.5 − 1) / 2 = −0.125.
double legendre(int n, double x)
{
    double previous = 1.0, current = x;
    if (n == 0) return previous;
    for (int k = 2; k <= n; ++k) {
        const double next = ((2.0 * k - 1.0) * x * current - (k - 1.0) * previous) / k;
        previous = current;
        current = next;
    }
    return current;
}

// Beam weights per channel: (2n + 1) a_n Y_nm(v) gives the pattern sum_n (2n + 1) a_n P_n(cos),
// since the SN3D harmonics of one order sum to P_n(cos) (addition theorem); a_n are max-rE.
std::vector<double> beamWeights(int order, const arraysim::Vec3& v)
{
    auto weights = arraysim::sn3d(order, v);
    // The max-rE weights are a_n = P_n(cos(137.9° / (order + 1.51))); for order 3 that angle is
    // 137.9 / 4.51, about 30.6 degrees.
    const double spread = std::cos(137.9 * degree / (order + 1.51));
    for (int n = 0; n <= order; ++n) {
        const double scale = (2.0 * n + 1.0) * legendre(n, spread);
        for (int m = n * n; m < (n + 1) * (n + 1); ++m) weights[static_cast<std::size_t>(m)] *= scale;
    }
    return weights;
}

arraysim::Vec3 normalised(arraysim::Vec3 v)
{
    const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / norm, v[1] / norm, v[2] / norm};
}

// Climbs to the nearest maximum of the beam power by a shrinking pattern search on the sphere.
FoundSource refine(const Covariance& covariance, int order, arraysim::Vec3 v)
{
    double best = beamPower(covariance, order, v);
    // The step is halved only when none of the eight candidates improves; an accepted move keeps
    // the step. From 2 degrees, ten halvings bring it below 0.002 degrees and end the search.
    for (double step = 2.0 * degree; step > 0.002 * degree;) {
        // Two tangent directions at v.
        const arraysim::Vec3 helper = std::abs(v[2]) < 0.9 ? arraysim::Vec3{0, 0, 1} : arraysim::Vec3{1, 0, 0};
        const auto e1 = normalised({helper[1] * v[2] - helper[2] * v[1], helper[2] * v[0] - helper[0] * v[2],
                                    helper[0] * v[1] - helper[1] * v[0]});
        const arraysim::Vec3 e2{v[1] * e1[2] - v[2] * e1[1], v[2] * e1[0] - v[0] * e1[2], v[0] * e1[1] - v[1] * e1[0]};
        bool moved = false;
        // The first improving direction of the eight (45 degrees apart) is taken, not the best of
        // them.
        for (int k = 0; k < 8 && !moved; ++k) {
            const double a = k * std::numbers::pi / 4.0;
            // Moving tan(step) along a unit tangent and then normalising lands exactly `step`
            // radians from v.
            const double t = std::tan(step);
            const auto candidate = normalised({v[0] + t * (std::cos(a) * e1[0] + std::sin(a) * e2[0]),
                                               v[1] + t * (std::cos(a) * e1[1] + std::sin(a) * e2[1]),
                                               v[2] + t * (std::cos(a) * e1[2] + std::sin(a) * e2[2])});
            const double power = beamPower(covariance, order, candidate);
            if (power > best) {
                best = power;
                v = candidate;
                moved = true;
            }
        }
        if (!moved) step /= 2.0;
    }
    return {v, best > 0.0 ? 10.0 * std::log10(best) : -200.0};
}

}  // namespace

double beamPower(const Covariance& covariance, int order, const arraysim::Vec3& direction)
{
    const auto w = beamWeights(order, direction);
    const int count = static_cast<int>(w.size());
    double sum = 0.0;
    for (int a = 0; a < count; ++a) {
        double row = 0.0;
        // The sum is the quadratic form w^T C w, the mean square of the weighted channel mix.
        for (int b = 0; b < count; ++b) row += covariance.at(a, b) * w[static_cast<std::size_t>(b)];
        sum += w[static_cast<std::size_t>(a)] * row;
    }
    // The beam has gain sum_n (2n + 1) a_n on its axis: divide it out so a lone plane wave of
    // mean square s reads s.
    double axisGain = 0.0;
    const double spread = std::cos(137.9 * degree / (order + 1.51));
    for (int n = 0; n <= order; ++n) axisGain += (2.0 * n + 1.0) * legendre(n, spread);
    // The gain is squared because the power is quadratic in the weights.
    return sum / (axisGain * axisGain);
}

std::vector<FoundSource> findSources(const Covariance& covariance, int order, int count, double minSeparationDeg)
{
    const auto grid = arraysim::spiralDirections(gridSize);
    std::vector<double> power(grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i) power[i] = beamPower(covariance, order, grid[i]);

    const double neighbourCos = std::cos(neighbourhoodDeg * degree);
    std::vector<std::size_t> maxima;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        bool isMaximum = true;
        // Every grid point is compared with every other, about 64 million pairs for 8000 points.
        for (std::size_t j = 0; j < grid.size() && isMaximum; ++j) {
            const double c = grid[i][0] * grid[j][0] + grid[i][1] * grid[j][1] + grid[i][2] * grid[j][2];
            // Equal powers are broken by index, so on a flat plateau only the point with the
            // lowest index counts as a maximum.
            isMaximum = j == i || c < neighbourCos || power[j] < power[i] || (power[j] == power[i] && j > i);
        }
        if (isMaximum) maxima.push_back(i);
    }
    std::sort(maxima.begin(), maxima.end(), [&](std::size_t a, std::size_t b) { return power[a] > power[b]; });

    std::vector<FoundSource> found;
    for (const std::size_t i : maxima) {
        // Refinement runs only until `count` sources are accepted; the weaker maxima are never
        // refined.
        if (static_cast<int>(found.size()) >= count) break;
        const auto peak = refine(covariance, order, grid[i]);
        // Separation is judged on the refined directions: two grid maxima that climb to the same
        // peak yield a single source.
        const bool separate = std::all_of(found.begin(), found.end(), [&](const FoundSource& f) {
            return angleDeg(f.direction, peak.direction) >= minSeparationDeg;
        });
        if (separate) found.push_back(peak);
    }
    return found;
}

double angleDeg(const arraysim::Vec3& a, const arraysim::Vec3& b)
{
    // atan2 of |a x b| and a . b stays accurate for small angles, where acos does not.
    const arraysim::Vec3 cross{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const double sine = std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
    // atan2 of |a × b| and a · b does not depend on the vectors' lengths, so it still returns the
    // angle between their directions when they are not unit vectors.
    return std::atan2(sine, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / degree;
}

double azimuthDeg(const arraysim::Vec3& v) { return std::atan2(v[1], v[0]) / degree; }

// hypot keeps the elevation defined at the poles: (0, 0, 1) gives 90.
double elevationDeg(const arraysim::Vec3& v) { return std::atan2(v[2], std::hypot(v[0], v[1])) / degree; }

// The first truth.size() entries of each permutation assign found indices to true sources. For
// example, with 2 true sources and 1 found, [0, 1] costs angle + 180 and [1, 0] costs 180 + angle,
// so the smaller angle wins. Ties keep the earlier permutation because the comparison is strict.
// The search starts from ascending order, which next_permutation needs in order to visit all
// orders.
std::vector<int> pairSources(const std::vector<arraysim::Vec3>& truth, const std::vector<FoundSource>& found)
{
    // Slots beyond the found ones stand for "not found" at a fixed cost of 180 degrees.
    const std::size_t slots = std::max(truth.size(), found.size());
    std::vector<int> order(slots);
    std::iota(order.begin(), order.end(), 0);
    std::vector<int> best(truth.size(), -1);
    double bestCost = std::numeric_limits<double>::infinity();
    do {
        double cost = 0.0;
        for (std::size_t t = 0; t < truth.size(); ++t) {
            const auto f = static_cast<std::size_t>(order[t]);
            cost += f < found.size() ? angleDeg(truth[t], found[f].direction) : 180.0;
        }
        if (cost < bestCost) {
            bestCost = cost;
            for (std::size_t t = 0; t < truth.size(); ++t)
                best[t] = static_cast<std::size_t>(order[t]) < found.size() ? order[t] : -1;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    return best;
}

}  // namespace tavrin::analyse
