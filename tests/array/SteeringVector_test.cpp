// Steering vectors from the interpolated harmonic grid against independently computed
// harmonics, and the directions that must not index outside the grid.

#include "array/SteeringVector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <tuple>
#include <vector>

#include "SphericalHarmonics.h"

namespace {

// Fills one entry of the direction and weight arrays at index count, then advances count. The
// tests add at most 16 entries and pass count as the number of directions.
struct Directions {
    tavrin::DirectionWeights weights;
    tavrin::DirectionVectors vectors;
    std::size_t count = 0;
    void add(float x, float y, float z, float w)
    {
        vectors(count, 0) = x;
        vectors(count, 1) = y;
        vectors(count, 2) = z;
        weights(count) = w;
        ++count;
    }
};

TEST(SteeringVectors, MatchTheWeightedHarmonicsWithinTheGridsInterpolationError)
{
    const std::uint64_t seed = 1414;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    std::normal_distribution<double> gauss;
    for (int order = 1; order <= 5; ++order) {
        const tavrin::Spherharm grid(order);
        // Channel count (order + 1)^2, for example 36 at order 5. It is also used as the row
        // stride of the output.
        const std::size_t m = static_cast<std::size_t>((order + 1) * (order + 1));
        double error = 0.0, reference = 0.0;
        for (int trial = 0; trial < 200; ++trial) {
            Directions d;
            arraysim::Vec3 v{gauss(random), gauss(random), gauss(random)};
            const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            for (auto& c : v) c /= n;
            d.add(float(v[0]), float(v[1]), float(v[2]), 0.5f);
            std::vector<float> rows(16 * m);
            ASSERT_EQ(tavrin::steeringVectors(grid, m, d.weights, d.vectors, d.count, rows.data(), m), 1u);
            const auto y = arraysim::sn3d(order, v);
            for (std::size_t c = 0; c < m; ++c) {
                error += std::pow(rows[c] - 0.5 * y[c], 2.0);
                reference += std::pow(0.5 * y[c], 2.0);
            }
        }
        // The errors are summed over all 200 trials and channels before the ratio is taken. An
        // error energy one hundredth of the reference gives -20 dB.
        const double nmse = 10.0 * std::log10(error / reference);
        std::printf("order %d: steering vector error %.1f dB\n", order, nmse);
        // Linear interpolation over 5 x order polar rows limits the match to about -19 dB at
        // order 1 (the square root of 1 - x^2 near the poles) and -22 to -25 dB above.
        EXPECT_LT(nmse, -18.0) << order;
    }
}

// The grid interpolated in double precision at the direction's table coordinates.
std::vector<double> interpolatedInDouble(const tavrin::Spherharm& grid, std::size_t m, const arraysim::Vec3& v, double w)
{
    const std::size_t nAz = grid.azimuth.view.dim[0], nEl = grid.elevation.view.dim[0];
    // Returns the two grid rows around a fractional position, clamped into 0..rows-1, with the
    // fraction past the lower one. At an integer position both rows coincide and the fraction is
    // 0.
    auto span = [](double at, std::size_t rows) {
        const double lo = std::clamp(std::floor(at), 0.0, double(rows - 1));
        const double hi = std::clamp(std::ceil(at), 0.0, double(rows - 1));
        return std::tuple{std::size_t(lo), std::size_t(hi), at - lo};
    };
    // Maps atan2's range -pi..pi onto rows 0..nAz-1, so -pi is the first row and +pi the last.
    const double a = (std::atan2(v[1], v[0]) / (2.0 * std::numbers::pi) + 0.5) * double(nAz - 1);
    const auto [a0, a1, fa] = span(a, nAz);
    // The z component maps -1..1 onto the elevation rows, so the south pole is row 0 and the north
    // pole the last row.
    const auto [e0, e1, fe] = span((v[2] * 0.5 + 0.5) * double(nEl - 1), nEl);
    std::vector<double> row(m);
    for (std::size_t c = 0; c < m; ++c) {
        const double az = grid.azimuth.view(a0, c) + fa * (grid.azimuth.view(a1, c) - grid.azimuth.view(a0, c));
        const double el = grid.elevation.view(e0, c) + fe * (grid.elevation.view(e1, c) - grid.elevation.view(e0, c));
        // Azimuth and elevation factors are interpolated separately, then multiplied together and
        // by the weight.
        row[c] = az * el * w;
    }
    return row;
}

TEST(SteeringVectors, InterpolateTheGridAtTheDirectionsAzimuthAndPolarCosineToFloatRounding)
{
    // Sixteen directions per call (two groups of vector lanes), every quadrant, the axes and the
    // azimuth seam among them.
    const std::uint64_t seed = 2718;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    std::normal_distribution<double> gauss;
    // Both zeros of the y component and y = ±1e-6 at x = -1 probe both sides of the azimuth seam.
    // On the first call these 14 directions fill the first slots, and the last two are random.
    const std::vector<arraysim::Vec3> fixed{{1, 0, 0},  {-1, 0, 0}, {-1, -0.0, 0}, {0, 1, 0},       {0, -1, 0},
                                            {0, 0, 1},  {0, 0, -1}, {-1, 1e-6, 0}, {-1, -1e-6, 0.3}, {1, 1, 0},
                                            {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0},   {3, 1e-3, 0}};
    for (int order : {1, 3, 5}) {
        const tavrin::Spherharm grid(order);
        const std::size_t m = static_cast<std::size_t>((order + 1) * (order + 1));
        double worst = 0.0;
        for (int call = 0; call < 40; ++call) {
            std::vector<arraysim::Vec3> chosen;
            Directions d;
            for (std::size_t i = 0; i < 16; ++i) {
                arraysim::Vec3 v = call == 0 && i < fixed.size() ? fixed[i]
                                                                  : arraysim::Vec3{gauss(random), gauss(random), gauss(random)};
                const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                for (auto& c : v) c /= n;
                chosen.push_back(v);
                // The weights grow from 0.25 to 1.75 across the 16 slots, so a row written to the
                // wrong slot is caught.
                d.add(float(v[0]), float(v[1]), float(v[2]), 0.25f + 0.1f * float(i));
            }
            std::vector<float> rows(16 * m);
            ASSERT_EQ(tavrin::steeringVectors(grid, m, d.weights, d.vectors, d.count, rows.data(), m), 16u);
            for (std::size_t i = 0; i < 16; ++i) {
                const auto expected = interpolatedInDouble(grid, m, chosen[i], 0.25 + 0.1 * double(i));
                for (std::size_t c = 0; c < m; ++c) {
                    worst = std::max(worst, std::abs(rows[i * m + c] - expected[c]));
                    ASSERT_NEAR(rows[i * m + c], expected[c], 1e-5)
                        << "order " << order << ", direction " << chosen[i][0] << " " << chosen[i][1] << " "
                        << chosen[i][2] << ", channel " << c;
                }
            }
        }
        std::printf("order %d: largest deviation %.2g\n", order, worst);
    }
}

TEST(SteeringVectors, SkipNonFiniteDirectionsAndKeepRoundedOnesOnTheGrid)
{
    const tavrin::Spherharm grid(5);
    const std::size_t m = 36;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    Directions d;
    d.add(nan, 0.0f, 0.0f, 1.0f);
    d.add(0.0f, 0.0f, 1.0f, inf);
    d.add(0.0f, inf, 0.0f, 1.0f);
    d.add(0.0f, 0.0f, 1.0f + 1e-6f, 1.0f);          // just past the north pole
    d.add(0.0f, 0.0f, -1.0f - 1e-6f, 1.0f);         // just past the south pole
    d.add(-1.0f, 0.0f, 0.0f, 1.0f);                 // azimuth +pi, the last grid row
    d.add(-1.0f, -0.0f, 0.0f, 1.0f);                // azimuth -pi, the first grid row
    d.add(0.0f, 0.0f, 3e30f, 1.0f);                 // far outside: clamped, not undefined
    std::vector<float> rows(16 * m, -7.0f);
    // The inputs are a NaN coordinate, an infinite weight and an infinite y component, followed by
    // five finite directions. Rows are packed: output rows 0 to 4 belong to directions 3 to 7 in
    // order.
    const std::size_t written = tavrin::steeringVectors(grid, m, d.weights, d.vectors, d.count, rows.data(), m);
    ASSERT_EQ(written, 5u);
    for (std::size_t i = 0; i < written * m; ++i) EXPECT_TRUE(std::isfinite(rows[i])) << i;
    // Space past the written rows must keep its -7 fill, so skipped directions leave nothing
    // behind.
    for (std::size_t i = written * m; i < rows.size(); ++i) EXPECT_EQ(rows[i], -7.0f) << i;
    const auto north = arraysim::sn3d(5, {0.0, 0.0, 1.0});
    const auto back = arraysim::sn3d(5, {-1.0, 0.0, 0.0});
    // Weights are 1, so rows equal the harmonics. The south-pole row 1 is checked only for
    // finiteness. Rows 2 and 3, the azimuths +pi and -pi, must both give the back direction.
    for (std::size_t c = 0; c < m; ++c) {
        EXPECT_NEAR(rows[c], north[c], 1e-4) << c;
        EXPECT_NEAR(rows[2 * m + c], back[c], 1e-4) << c;
        EXPECT_NEAR(rows[3 * m + c], back[c], 1e-4) << c;
        EXPECT_NEAR(rows[4 * m + c], north[c], 1e-4) << c;
    }
}

}  // namespace
