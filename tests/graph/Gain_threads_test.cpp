// The gain's target written by another thread while the audio thread ramps: every block must
// still be one straight ramp from the gain the previous block ended with to one value the
// writer really set, and the next block must start from that value.

#include "graph/Gain.h"
#include "graph/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

// Targets the writer cycles through; all exact in binary, so a ramp's end is recognisable.
constexpr float targets[] = {0.0f, 0.5f, 1.0f, 0.25f, 2.0f, 0.125f};

bool isATarget(float g)
{
    for (float t : targets)
        if (t == g) return true;
    return g == 1.0f;
}

TEST(GainThreads, ATargetChangedMidBlockNeverBendsOrSkipsTheRamp)
{
    Gain gain;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::size_t i = 0; !done.load(std::memory_order_relaxed); ++i)
            gain.targetGain.store(targets[i % std::size(targets)], std::memory_order_relaxed);
    });

    constexpr std::size_t frames = 64;  // long enough that changes land mid-block often
    std::vector<float> block(frames);
    float previousEnd = 1.0f;
    for (int b = 0; b < 5000; ++b) {
        std::fill(block.begin(), block.end(), 1.0f);
        gain.audio({block.data(), {frames, 1}}, &gain.in);

        ASSERT_EQ(block[0], previousEnd) << "block " << b << " must start where the last one ended";
        const float step = block[1] - block[0];
        const float end = block[0] + step * static_cast<float>(frames);
        for (std::size_t f = 2; f < frames; ++f)
            ASSERT_NEAR(block[f] - block[f - 1], step, 1e-6f) << "block " << b << " bends at frame " << f;
        ASSERT_TRUE(isATarget(end)) << "block " << b << " ramps toward " << end;
        ASSERT_EQ(gain.appliedGain, end) << "the applied gain is the value the ramp went to";
        previousEnd = end;
    }
    done = true;
    writer.join();
}

}  // namespace
}  // namespace tavrin
