// The analysis of ambisonic renderings on signals encoded directly with the real spherical
// harmonics: known directions, levels and delays must be found.

#include "BandCovariance.h"
#include "DelaySearch.h"
#include "Dropouts.h"
#include "OrderLevels.h"
#include "SourceSearch.h"

#include "Recording.h"
#include "support/EncodedScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <vector>

namespace tavrin::test {
namespace {

using analyse::Band;

// The rate at which the scenes are analysed.
constexpr double fs = 48000.0;
constexpr int order = 5;
// 36 = (5 + 1)², the channel count of a full order-5 encoding.
constexpr int channels = 36;

struct SceneCase {
    const char* name;
    std::vector<arraysim::Source> sources;
};

// Test output then shows the scene's name.
void PrintTo(const SceneCase& c, std::ostream* os) { *os << c.name; }

class SourceDirections : public testing::TestWithParam<SceneCase> {};

TEST_P(SourceDirections, AreFoundWithinATenthOfADegreeOfTheTruth)
{
    const auto& scene = GetParam().sources;
    // The third argument grows with the number of sources, so scenes of different sizes get
    // different inputs.
    const auto signal = encodedScene(scene, 48000, 84 + static_cast<std::uint32_t>(scene.size()));
    const auto covariance = analyse::bandCovariance(signal, channels, fs, Band{3000.0, 12000.0});
    // The test asks for exactly as many sources as the scene holds.
    const auto found = analyse::findSources(covariance, order, static_cast<int>(scene.size()));
    ASSERT_EQ(found.size(), scene.size());

    std::vector<arraysim::Vec3> truth;
    for (const auto& s : scene) truth.push_back(arraysim::directionOf(s.azimuthDeg, s.elevationDeg));
    // pairs[i] is the index of the found source paired with true source i, or -1 when it has none,
    // as the pairing test below shows.
    const auto pairs = analyse::pairSources(truth, found);
    for (std::size_t i = 0; i < truth.size(); ++i) {
        // Every true source must have a partner before its angle and power are checked.
        ASSERT_GE(pairs[i], 0);
        const auto& f = found[static_cast<std::size_t>(pairs[i])];
        EXPECT_LT(analyse::angleDeg(truth[i], f.direction), 0.1)
            << "source " << i << " found at " << analyse::azimuthDeg(f.direction) << ", "
            << analyse::elevationDeg(f.direction);
        // A lone plane wave's beam output is its band level; neighbours add a little leakage.
        const double bandLevel = scene[i].levelDbfs + 10.0 * std::log10(9000.0 / 24000.0);
        // For a -20 dBFS source the band from 3000 to 12000 Hz covers 9000 of the 24000 Hz up to
        // Nyquist. The expected power is therefore -20 + 10·log10(0.375) ≈ -24.26 dB, with 0.5 dB
        // allowed.
        EXPECT_NEAR(f.powerDb, bandLevel, 0.5) << "source " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, SourceDirections,
    testing::Values(SceneCase{"one source straight above", {{0.0, 90.0, -20.0}}},
                    SceneCase{"one source behind, where azimuth wraps", {{180.0, -5.0, -20.0}}},
                    SceneCase{"three sources of different levels",
                              {{30.0, 10.0, -26.0}, {150.0, -20.0, -29.0}, {-100.0, 45.0, -32.0}}},
                    SceneCase{"two sources 60 degrees apart", {{-30.0, 0.0, -20.0}, {30.0, 0.0, -23.0}}}),
    [](const testing::TestParamInfo<SceneCase>& param) { return std::to_string(param.index); });

TEST(SourceSearchTest, ReportsNoMoreSourcesThanThereArePeaks)
{
    // Asking for three in a one-source scene must not promote the side lobes of that source.
    const auto signal = encodedScene({{45.0, 20.0, -20.0}}, 24000, 7);
    const auto covariance = analyse::bandCovariance(signal, channels, fs, Band{3000.0, 12000.0});
    const auto found = analyse::findSources(covariance, order, 3);
    ASSERT_FALSE(found.empty());
    // The test takes found[0] as the real source.
    EXPECT_LT(analyse::angleDeg(found[0].direction, arraysim::directionOf(45.0, 20.0)), 0.25);
    // Any further report must lie at least 20 dB below the first, which is far enough down to
    // count as a side lobe and not as a source.
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_LT(found[i].powerDb, found[0].powerDb - 20.0) << i;
}

TEST(SourcePairing, PairsEachTrueSourceWithItsNearestFoundOneOrNone)
{
    const std::vector<arraysim::Vec3> truth = {arraysim::directionOf(0, 0), arraysim::directionOf(90, 0),
                                               arraysim::directionOf(0, 90)};
    // Found in another order, one missing; the greedy choice for truth 0 (found 0 at 40 deg)
    // would be wrong, the best total pairs it with none.
    const std::vector<analyse::FoundSource> found = {{arraysim::directionOf(90, 1), 0.0},
                                                     {arraysim::directionOf(1, 89), 0.0}};
    // True source 0, at (0, 0), is left without a partner. True source 1, at (90, 0), takes found
    // 0, at (90, 1), and true source 2, at (0, 90), takes found 1, at (1, 89).
    EXPECT_EQ(analyse::pairSources(truth, found), (std::vector<int>{-1, 0, 1}));
}

TEST(OrderLevelsTest, AreEqualForACorrectEncodingAndShowARolledOffOrder)
{
    auto signal = encodedScene({{30.0, 10.0, -20.0}, {150.0, -20.0, -26.0}}, 48000, 11);
    const Band band{3000.0, 12000.0};
    const auto levels = analyse::orderLevelsDb(analyse::bandCovariance(signal, channels, fs, band), order);
    ASSERT_EQ(levels.size(), 6u);
    // Band level of white noise: the sum of the two sources' mean squares times 9/24.
    const double expected = 10.0 * std::log10((0.01 + std::pow(10.0, -2.6)) * 9.0 / 24.0);
    EXPECT_NEAR(levels[0], expected, 0.2);
    // In a correct encoding the level of every order from 1 to 5 is within 0.2 dB of order 0.
    for (int n = 1; n <= order; ++n) EXPECT_NEAR(levels[static_cast<std::size_t>(n)], levels[0], 0.2) << "order " << n;

    for (std::size_t t = 0; t < signal.size() / channels; ++t)
        for (std::size_t c = 9; c < 16; ++c) signal[t * channels + c] *= 0.5f;
    const auto rolledOff = analyse::orderLevelsDb(analyse::bandCovariance(signal, channels, fs, band), order);
    EXPECT_NEAR(rolledOff[3] - rolledOff[0], -6.02, 0.2);
    EXPECT_NEAR(rolledOff[4] - rolledOff[0], 0.0, 0.2);
}

TEST(OrderLevelsTest, OrderOfAChannelCountIsTheHighestFullOrder)
{
    // Each case follows the largest N with (N + 1)² ≤ count. For example, 35 channels give 4,
    // since 25 ≤ 35 < 36, and 89 give 8, since 81 ≤ 89 < 100.
    const std::vector<std::pair<int, int>> cases = {{1, 0}, {3, 0}, {4, 1}, {35, 4}, {36, 5}, {89, 8}};
    for (const auto& [count, expected] : cases)
        EXPECT_EQ(analyse::orderOfChannelCount(count), expected) << count;
}

struct DelayCase {
    long delay;
    float gain;
    bool smoothed;  // the signal also passes a short low-pass, as the chains' filters do
};

TEST(DelaySearchTest, FindsKnownDelaysAndPolarity)
{
    // The seed is fixed and printed so that a failure can be reproduced with the same noise.
    std::mt19937 random(5);
    std::cout << "noise seed 5\n";
    std::normal_distribution<float> normal;
    std::vector<float> reference(20000);
    for (auto& v : reference) v = normal(random);
    for (const DelayCase c : {DelayCase{0, 1.0f, false}, DelayCase{1, 0.5f, false}, DelayCase{1234, 2.0f, true},
                              DelayCase{777, -1.0f, false}, DelayCase{4000, -0.25f, true}}) {
        std::vector<float> signal(reference.size(), 0.0f);
        for (std::size_t t = static_cast<std::size_t>(c.delay); t < signal.size(); ++t) {
            const std::size_t s = t - static_cast<std::size_t>(c.delay);
            // The weight 0.6 on the current sample is larger than the 0.3 on the one before, so
            // the correlation peak stays at the true delay.
            signal[t] = c.gain * (c.smoothed ? 0.6f * reference[s] + 0.3f * (s > 0 ? reference[s - 1] : 0.0f)
                                             : reference[s]);
        }
        const auto found = analyse::findDelay(reference, signal, 8000);
        EXPECT_EQ(found.frames, c.delay) << "delay " << c.delay;
        // Worked example for the 4000-frame smoothed case: 16000 overlapping frames give a
        // correlation of about 9600 / sqrt(20000 · 16000 · 0.45) ≈ 0.8, which clears the 0.7
        // threshold.
        EXPECT_GT(std::abs(found.correlation), 0.7) << "delay " << c.delay;
        EXPECT_EQ(found.correlation > 0.0, c.gain > 0.0f) << "delay " << c.delay;
    }
}

TEST(DelaySearchTest, LooksNoFurtherThanTheLongestLag)
{
    std::vector<float> reference(4096, 0.0f), signal(4096, 0.0f);
    reference[10] = 1.0f;
    signal[10 + 600] = 1.0f;   // beyond the search
    signal[10 + 100] = 0.1f;  // within it
    // The impulse at lag 600 is larger but lies beyond the 500-frame search, so the weaker one at
    // lag 100 must win.
    EXPECT_EQ(analyse::findDelay(reference, signal, 500).frames, 100);
}

TEST(DropoutsTest, SilentRunsAfterTheStartAreFoundButNotTheLeadInTheTailOrShortOnes)
{
    std::vector<float> signal(100, 0.5f);
    for (std::size_t t = 0; t < 10; ++t) signal[t] = 0.0f;   // lead-in: latency, not a gap
    for (std::size_t t = 30; t < 33; ++t) signal[t] = 0.0f;  // too short to count
    for (std::size_t t = 40; t < 56; ++t) signal[t] = 0.0f;  // a gap
    for (std::size_t t = 90; t < 100; ++t) signal[t] = 0.0f; // tail: the file ends in it
    // The second argument is the shortest run that counts, 8 frames. The run at 30 to 32 has 3
    // frames and is dropped, while the run at 40 to 55 has 16 and is kept.
    const auto runs = analyse::silentRuns(signal, 8);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].start, 40u);
    EXPECT_EQ(runs[0].frames, 16u);
    // A signal that is silent from start to end is all lead-in, so no run is reported.
    EXPECT_TRUE(analyse::silentRuns(std::vector<float>(50, 0.0f), 8).empty());
}

}  // namespace
}  // namespace tavrin::test
