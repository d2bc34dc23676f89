// Steering vectors from the interpolated harmonic grid against independently computed
// harmonics, and the directions that must not index outside the grid.

#include "array/SteeringVector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "SphericalHarmonics.h"

namespace {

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
        const double nmse = 10.0 * std::log10(error / reference);
        std::printf("order %d: steering vector error %.1f dB\n", order, nmse);
        // Linear interpolation over 5 x order polar rows limits the match to about -19 dB at
        // order 1 (the square root of 1 - x^2 near the poles) and -22 to -25 dB above.
        EXPECT_LT(nmse, -18.0) << order;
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
    const std::size_t written = tavrin::steeringVectors(grid, m, d.weights, d.vectors, d.count, rows.data(), m);
    ASSERT_EQ(written, 5u);
    for (std::size_t i = 0; i < written * m; ++i) EXPECT_TRUE(std::isfinite(rows[i])) << i;
    for (std::size_t i = written * m; i < rows.size(); ++i) EXPECT_EQ(rows[i], -7.0f) << i;
    const auto north = arraysim::sn3d(5, {0.0, 0.0, 1.0});
    const auto back = arraysim::sn3d(5, {-1.0, 0.0, 0.0});
    for (std::size_t c = 0; c < m; ++c) {
        EXPECT_NEAR(rows[c], north[c], 1e-4) << c;
        EXPECT_NEAR(rows[2 * m + c], back[c], 1e-4) << c;
        EXPECT_NEAR(rows[3 * m + c], back[c], 1e-4) << c;
        EXPECT_NEAR(rows[4 * m + c], north[c], 1e-4) << c;
    }
}

}  // namespace
