// The quantisation-step detector against signals whose grid (or lack of one) is known.
#include <gtest/gtest.h>

#include "array/ScaleDetector.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using tavrin::ScaleDetector;

// The detector is built with this histogram length. The oversize check in
// IgnoresNonFiniteValuesAndExtraValues treats twice this length as the number of values that
// count.
constexpr std::size_t histogramLength = 1024;
// Twice histogramLength, so each generated signal fills exactly the 2N values the detector takes
// into account.
constexpr std::size_t ringLength = 2048;
// 2^-22 is about 2.38e-7, so a code of 1000 lands near 2.38e-4. Products of integer codes below
// 2^24 with this power of two are exact in float.
const double q = std::ldexp(1.0, -22);  // channel 0 of a 24-bit stream: every second code

// Multiplies each integer code by the grid step and rounds to float. With a power-of-two step the
// values sit exactly on the grid. With a step such as 0.7 q they carry float rounding, which is
// why expected steps are compared by ratio.
std::vector<float> onGrid(const std::vector<double>& codes, double step)
{
    std::vector<float> out;
    out.reserve(codes.size());
    for (double n : codes) out.push_back(static_cast<float>(n * step));
    return out;
}

// Rounds each normal sample to the nearest integer code. With deviation 1000 most codes fall
// within about ±3000.
std::vector<double> normalCodes(std::mt19937& rng, double deviation, std::size_t count = ringLength)
{
    std::normal_distribution<double> normal(0.0, deviation);
    std::vector<double> codes(count);
    for (auto& n : codes) n = std::round(normal(rng));
    return codes;
}

// Passes all values as the first span and an empty second span, the simplest split of the two-part
// input that ResultDoesNotDependOnHowTheValuesAreSplitOrOrdered checks against.
double scaleOf(ScaleDetector& detector, const std::vector<float>& values)
{
    return detector.scale({std::span<const float>(values), std::span<const float>()});
}

// The generator takes the engine so that a random case can be replayed from the printed seed.
struct StepCase {
    std::string name;
    std::function<std::vector<float>(std::mt19937&)> values;
    double expected;  // 0: no step
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ScaleDetectorTable : public testing::TestWithParam<StepCase> {};

// Nonzero expected steps are checked as a ratio to 1 within 1e-5, so the tolerance scales with the
// step. Zero expectations must come back as exactly 0.
TEST_P(ScaleDetectorTable, FindsTheGridStepOrReportsNone)
{
    // The seed differs on every run and is printed, so a failure can be reproduced by fixing it
    // here.
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    ScaleDetector detector(histogramLength);
    const double step = scaleOf(detector, GetParam().values(rng));
    if (GetParam().expected == 0.0)
        EXPECT_EQ(step, 0.0) << "seed " << seed;
    else
        EXPECT_NEAR(step / GetParam().expected, 1.0, 1e-5) << "seed " << seed;
}

// The last argument names each instance after StepCase::name. The names are plain identifiers, as
// gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Signals, ScaleDetectorTable,
    testing::Values(
        // A 24-bit signal whose least significant bit is always 0.
        StepCase{"normal", [](std::mt19937& rng) { return onGrid(normalCodes(rng, 1000.0), q); }, q},
        // The same on a 16-bit-like grid.
        StepCase{"normal16bit",
                 [](std::mt19937& rng) { return onGrid(normalCodes(rng, 1000.0), std::ldexp(1.0, -14)); },
                 std::ldexp(1.0, -14)},
        // A grid scaled by a gain after quantisation.
        StepCase{"scaled",
                 [](std::mt19937& rng) { return onGrid(normalCodes(rng, 1000.0), 0.7 * q); }, 0.7 * q},
        // Too few small gaps repeat: no clear periodic peak.
        StepCase{"uniform",
                 [](std::mt19937& rng) {
                     // 2048 codes spread over 2^21 + 1 possible codes leave neighbouring sorted
                     // values about 1024 codes apart on average.
                     std::uniform_int_distribution<int> spread(-(1 << 20), 1 << 20);
                     std::vector<double> codes(ringLength);
                     for (auto& n : codes) n = spread(rng);
                     return onGrid(codes, q);
                 },
                 0.0},
        StepCase{"constant", [](std::mt19937&) { return std::vector<float>(ringLength, 0.25f); }, 0.0},
        StepCase{"twoValues",
                 [](std::mt19937&) {
                     std::vector<float> v(ringLength, 0.0f);
                     // Only the values 0 and q alternate, so a single gap occurs and no step is to
                     // be reported.
                     for (std::size_t i = 0; i < v.size(); i += 2) v[i] = static_cast<float>(q);
                     return v;
                 },
                 0.0},
        // One constant step between consecutive values: all gaps equal.
        StepCase{"ramp",
                 [](std::mt19937&) {
                     std::vector<float> v(ringLength);
                     // Values run from -0.5 up to about 0.114 in equal float increments, so every
                     // gap is roughly the same.
                     for (std::size_t i = 0; i < v.size(); ++i) v[i] = -0.5f + 0.0003f * static_cast<float>(i);
                     return v;
                 },
                 0.0},
        // Continuous values: no grid at all.
        StepCase{"noise",
                 [](std::mt19937& rng) {
                     std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
                     std::vector<float> v(ringLength);
                     for (auto& x : v) x = uniform(rng);
                     return v;
                 },
                 0.0},
        // One distinct gap difference puts the search range at bin 0: no grid, not ≈1.35 q.
        StepCase{"oneGapInRange", [](std::mt19937&) { return onGrid({0, 1, 301, 1001}, q); }, 0.0}),
    [](const testing::TestParamInfo<StepCase>& param) { return param.param.name; });

// Splits at 0 and ringLength leave one span empty. Each split is also fed in swapped order.
// EXPECT_EQ demands a bit-identical result, not just a close one.
TEST(ScaleDetector, ResultDoesNotDependOnHowTheValuesAreSplitOrOrdered)
{
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    ScaleDetector detector(histogramLength);
    const auto values = onGrid(normalCodes(rng, 700.0), q);
    const double whole = scaleOf(detector, values);
    ASSERT_NEAR(whole / q, 1.0, 1e-5) << "seed " << seed;
    const std::span<const float> all(values);
    const std::size_t splits[] = {0, 1, 777, ringLength / 2, ringLength - 1, ringLength};
    for (std::size_t split : splits) {
        const auto head = all.first(split);
        const auto tail = all.subspan(split);
        EXPECT_EQ(detector.scale({head, tail}), whole) << "split " << split << " seed " << seed;
        EXPECT_EQ(detector.scale({tail, head}), whole) << "swapped split " << split << " seed " << seed;
    }
}

TEST(ScaleDetector, IgnoresNonFiniteValuesAndExtraValues)
{
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    ScaleDetector detector(histogramLength);
    auto values = onGrid(normalCodes(rng, 1000.0), q);
    const double clean = scaleOf(detector, values);
    ASSERT_NEAR(clean / q, 1.0, 1e-5) << "seed " << seed;

    // Non-finite samples in the ring: filtered before sorting, the grid is still found.
    auto dirty = values;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float nonFinite[] = {nan, inf, -inf};
    // Every 97th value, about 22 of 2048, becomes NaN, +inf and -inf in turn. The tolerance is
    // loosened to 1e-4 for the shortened set.
    for (std::size_t i = 0; i < dirty.size(); i += 97) dirty[i] = nonFinite[(i / 97) % 3];
    EXPECT_NEAR(scaleOf(detector, dirty) / q, 1.0, 1e-4) << "seed " << seed;

    // More than 2N values: only the first 2N count (the rest would overrun the phase array).
    auto oversize = values;
    // The 3000 appended values lie off the grid, and both spans repeat the whole array. The exact
    // match with clean shows that only the first 2048 values of the first span were used.
    for (int i = 0; i < 3000; ++i) oversize.push_back(static_cast<float>(0.37 + i * 1e-5));
    EXPECT_EQ(detector.scale({std::span<const float>(oversize), std::span<const float>(oversize)}), clean);
}

TEST(ScaleDetector, DegenerateInputYieldsNoStepWithoutUndefinedArithmetic)
{
    ScaleDetector detector(histogramLength);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float huge = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // The cases are: empty input, all NaN, all +inf, overflowing gaps, huge gaps and subnormal
    // gaps. Each may only yield 0 or a finite positive step.
    const std::vector<std::vector<float>> cases = {
        {},
        std::vector<float>(ringLength, nan),
        std::vector<float>(ringLength, inf),
        {-huge, huge, 0.0f, 1.0f, 3.0f, 7.0f},             // gaps overflow to infinity
        {-huge, -huge / 2, 0.0f, huge / 2, huge},           // every gap enormous
        {0.0f, tiny, 2 * tiny, 5 * tiny, 11 * tiny, 1.0f},  // subnormal gaps
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const double step = scaleOf(detector, cases[i]);
        EXPECT_TRUE(step == 0.0 || (std::isfinite(step) && step > 0.0)) << "case " << i << ": " << step;
    }
    // The all-NaN and all-infinite rings have no finite values at all, so they must give exactly
    // 0.
    EXPECT_EQ(scaleOf(detector, cases[1]), 0.0);
    EXPECT_EQ(scaleOf(detector, cases[2]), 0.0);
}

}  // namespace
