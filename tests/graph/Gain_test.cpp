// The output gain: a linear ramp over exactly one block on every change, a flat gain otherwise.

#include "graph/Gain.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/SpyNode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace tavrin {
namespace {

// Wires a spy upstream and a spy downstream of the gain, so a block pushed through `up` reaches
// the gain's audio handler and whatever the gain forwards lands in `down`.
struct GainFixture {
    GainFixture()
    {
        connect(up, gain);
        connect(gain, down);
    }
    // Pushes `frames` frames of `channels` ones through the gain; returns the scaled block.
    std::vector<float> pushOnes(std::size_t frames, std::size_t channels)
    {
        // A block of ones makes each output sample equal to the gain used at that frame; samples
        // are interleaved, so frame f, channel c sits at f·channels + c.
        std::vector<float> block(frames * channels, 1.0f);
        up.audio({block.data(), {frames, channels}}, nullptr);
        // The gain scales the block in place, so the returned copy holds the scaled samples.
        return block;
    }
    test::SpyNode up, down;
    Gain gain;
};

struct RampCase {
    const char* name;
    float applied;
    float target;
    // F is the block's frame count, so the ramp stops one step short of t; for example 1 → 0 over
    // 4 frames gives 1 − 1/4 = 0.75 at frame 1, and t itself is first reached by the next block.
    std::vector<float> frameGains;  // the analytic ramp a + f·(t − a)/F
};

TEST(Gain, RampsLinearlyOverOneBlockToTheTargetThenHoldsIt)
{
    // With a single frame, f is only 0, so the whole block keeps a (0.25) even though the target
    // is 1.
    const std::vector<RampCase> cases = {
        {"full to silent over 4 frames", 1.0f, 0.0f, {1.0f, 0.75f, 0.5f, 0.25f}},
        {"half to silent over 8 frames", 0.5f, 0.0f, {0.5f, 0.4375f, 0.375f, 0.3125f, 0.25f, 0.1875f, 0.125f, 0.0625f}},
        {"silent to double over 2 frames", 0.0f, 2.0f, {0.0f, 1.0f}},
        {"one frame keeps the old gain", 0.25f, 1.0f, {0.25f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GainFixture f;
        // Setting the applied and target gains directly forces a ramp from a chosen start without
        // calling prepare.
        f.gain.appliedGain = c.applied;
        f.gain.targetGain = c.target;
        constexpr std::size_t channels = 3;

        const auto ramped = f.pushOnes(c.frameGains.size(), channels);
        for (std::size_t frame = 0; frame < c.frameGains.size(); ++frame)
            for (std::size_t ch = 0; ch < channels; ++ch)
                EXPECT_FLOAT_EQ(ramped[frame * channels + ch], c.frameGains[frame]) << "frame " << frame;
        // Once the ramp block is done, the applied gain has moved to the target.
        EXPECT_EQ(f.gain.appliedGain, c.target);

        // A second block with no target change is flat at the target, and both blocks were
        // forwarded downstream.
        const auto held = f.pushOnes(5, channels);
        for (float v : held) EXPECT_EQ(v, c.target);
        EXPECT_EQ(f.down.count("audio"), 2u);
    }
}

TEST(Gain, AFlatGainScalesEverySampleExactlyAndUnityLeavesTheBlockBitExact)
{
    // A fixed seed keeps the samples the same on every run.
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (float flat : {1.0f, 0.5f, -3.0f}) {
        SCOPED_TRACE(flat);
        GainFixture f;
        f.gain.appliedGain = flat;
        f.gain.targetGain = flat;
        std::vector<float> block(37 * 5);
        for (auto& v : block) v = sample(random);
        block[3] = 1e-42f;  // a denormal passes unity untouched
        const auto original = block;

        EXPECT_NO_ALLOCATION(f.up.audio({block.data(), {37, 5}}, nullptr));

        // Exact equality holds only if the gain does the same single float multiply per sample as
        // this check.
        for (std::size_t i = 0; i < block.size(); ++i) EXPECT_EQ(block[i], original[i] * flat) << i;
        if (flat == 1.0f) {
            // For unity, a bitwise compare also catches any change a float equality would hide,
            // such as the denormal in slot 3 being flushed.
            EXPECT_EQ(std::memcmp(block.data(), original.data(), block.size() * sizeof(float)), 0);
        }
        ASSERT_EQ(f.down.count("audio"), 1u);
        EXPECT_EQ(f.down.lastBlock.data, block.data()) << "scaled in place and pushed on";
    }
}

TEST(Gain, AnEmptyBlockWithAChangedTargetOnlyMovesTheAppliedGain)
{
    GainFixture f;
    f.gain.targetGain = 0.3f;
    // A zero-frame block with null data still moves the applied gain straight to the target, and
    // it is still forwarded.
    f.up.audio({nullptr, {0, 4}}, nullptr);
    EXPECT_EQ(f.gain.appliedGain, 0.3f);
    EXPECT_EQ(f.down.count("audio"), 1u);
}

TEST(Gain, APreparedStreamStartsAtTheTargetWithoutARamp)
{
    GainFixture f;
    f.gain.targetGain = 0.5f;
    // prepare sets the applied gain to the target, so the first block is flat at 0.5 instead of
    // ramping from the old gain.
    f.gain.prepare(&f.gain.in);
    const auto block = f.pushOnes(4, 2);
    for (const float sample : block) EXPECT_EQ(sample, 0.5f);
}

TEST(Gain, FollowsTargetChangesAcrossOddBlockSizesWithoutAJump)
{
    // The seed is printed and traced so a failing run can be repeated.
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> frames(1, 67);
    std::uniform_real_distribution<float> target(0.0f, 2.0f);
    GainFixture f;
    // A fresh gain's applied gain is taken to be 1, so the first block ramps from there.
    double a = 1.0;
    for (int block = 0; block < 200; ++block) {
        const double t = block % 3 == 0 ? a : target(random);  // some blocks keep the gain
        f.gain.targetGain = static_cast<float>(t);
        const std::size_t n = frames(random);
        const auto out = f.pushOnes(n, 2);
        // Expected values use the float-rounded gains because the gain keeps its values as floats.
        const double at = static_cast<float>(a);
        const double to = static_cast<float>(t);
        for (std::size_t i = 0; i < n; ++i) {
            const double expected = at + static_cast<double>(i) * (to - at) / static_cast<double>(n);
            ASSERT_NEAR(out[2 * i], expected, 1e-5) << "block " << block << " frame " << i << " of " << n;
            // Every channel of a frame gets the same gain.
            ASSERT_EQ(out[2 * i + 1], out[2 * i]);
        }
        // The next block ramps from this block's target.
        a = t;
    }
}

TEST(Gain, RampingAllocatesNothing)
{
    GainFixture f;
    // A target that differs from the starting gain forces a ramp over all 64 × 8 samples, which
    // must still need no allocation.
    f.gain.targetGain = 0.0f;
    std::vector<float> block(64 * 8, 1.0f);
    EXPECT_NO_ALLOCATION(f.up.audio({block.data(), {64, 8}}, nullptr));
}

}  // namespace
}  // namespace tavrin
