// The dispatched kernels against plain loops, at lengths that exercise their vector bodies and
// tails alike (whichever clone this CPU runs).

#include "dsp/BlockKernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

namespace kernels = tavrin::kernels;

// Zero tests the empty call, and 7, 8, 15, 16 and 17 sit just below, on and just above 8 and 16.
// 1031 leaves a remainder after many full steps, so a vector body and a leftover tail are both
// reached.
constexpr std::size_t lengths[] = {0, 1, 3, 7, 8, 15, 16, 17, 36, 84, 193, 1031};

// Members are initialised in declaration order, so seed must stay above rng; otherwise rng(seed)
// would read seed before it is set. The seed is drawn once per Noise and kept so that SCOPED_TRACE
// can report it and a failing run can be repeated.
struct Noise {
    Noise() : rng(seed) {}
    // Returns count floats, uniform in [-1, 1). It advances the shared generator, so the second
    // call in a pair gives a different vector from the first.
    std::vector<float> operator()(std::size_t count)
    {
        std::vector<float> v(count);
        for (auto& x : v) x = u(rng);
        return v;
    }
    const unsigned seed = std::random_device{}();
    std::mt19937 rng;
    std::uniform_real_distribution<float> u{-1.0f, 1.0f};
};

TEST(BlockKernels, ScaleAndMultiplyMatchPlainLoopsExactly)
{
    Noise noise;
    SCOPED_TRACE(testing::Message() << "seed " << noise.seed);
    for (const std::size_t n : lengths) {
        // One extra float per vector lets each kernel start at data() + 1, one float off the
        // vector's own alignment. Element 0 is a guard that must come out unchanged.
        const std::vector<float> x = noise(n + 1), w = noise(n + 1);
        std::vector<float> scaled = x, multiplied = x;
        kernels::scale(scaled.data() + 1, n, 0.37f);  // off alignment by one float
        kernels::multiply(multiplied.data() + 1, w.data(), n);
        EXPECT_EQ(scaled[0], x[0]);
        EXPECT_EQ(multiplied[0], x[0]);
        for (std::size_t k = 0; k < n; ++k) {
            // Exact equality: each element is a single float multiply, so every clone must
            // reproduce the plain loop bit for bit.
            ASSERT_EQ(scaled[k + 1], x[k + 1] * 0.37f) << n << " " << k;
            // w is read from index 0 while the target starts at index 1, so only the written
            // pointer is misaligned.
            ASSERT_EQ(multiplied[k + 1], x[k + 1] * w[k]) << n << " " << k;
        }
    }
}

TEST(BlockKernels, WindowIntoRowsTransposesEveryChannelAndLeavesTheRestOfTheRows)
{
    Noise noise;
    SCOPED_TRACE(testing::Message() << "seed " << noise.seed);
    for (const std::size_t frames : {0, 1, 17, 192})
        for (const std::size_t channels : {1, 5, 36, 84}) {
            // stride pads each input frame by 3 floats past the channels. rowStride leaves room on
            // both sides of the frames written from offset 4, so any write outside a row's window
            // shows up as a change from before.
            const std::size_t stride = channels + 3, rowStride = 2 * frames + 11, offset = 4;
            const std::vector<float> block = noise(frames * stride), weight = noise(frames);
            const std::vector<float> before = noise(channels * rowStride);
            std::vector<float> rows = before;
            kernels::windowIntoRows(block.data(), stride, frames, channels, weight.data(), rows.data() + offset, rowStride);
            for (std::size_t c = 0; c < channels; ++c)
                for (std::size_t k = 0; k < rowStride; ++k) {
                    const std::size_t i = c * rowStride + k;
                    const bool written = k >= offset && k < offset + frames;
                    // Sample k of row c must hold weight[k - offset] times channel c of input
                    // frame k - offset. With 17 frames, rowStride is 45: samples 4..20 are
                    // written, and 0..3 and 21..44 must keep their old values.
                    const float expected = written ? weight[k - offset] * block[(k - offset) * stride + c] : before[i];
                    ASSERT_EQ(rows[i], expected) << frames << "x" << channels << " channel " << c << " sample " << k;
                }
        }
}

TEST(BlockKernels, OverlapAddOutputsAdvancesAndCollectsLikeTheThreeStepForm)
{
    Noise noise;
    SCOPED_TRACE(testing::Message() << "seed " << noise.seed);
    constexpr std::size_t size = 64, stride = 3;
    for (const std::size_t advance : {0, 1, 7, 32, 63, 64}) {
        const std::vector<float> frame = noise(size), start = noise(size);
        // Output samples sit stride floats apart. The buffer is prefilled with 9 so that any write
        // past the first advance slots can be seen.
        std::vector<float> sum = start, output(size * stride, 9.0f);
        kernels::overlapAdd(sum.data(), frame.data(), size, advance, output.data(), stride);

        std::vector<float> reference = start;
        // The reference is built in three steps. The first advance sums of start and frame go out.
        // Then sum shifts down by advance, its last advance entries become zero, and frame from
        // index advance on is added. With advance 7, sum[k] is start[k + 7] + frame[k + 7] for k <
        // 57 and 0 for the rest. Advance 64 zeroes sum and emits all 64 sums. Advance 0 emits
        // nothing and leaves start + frame.
        for (std::size_t k = 0; k < advance; ++k) ASSERT_EQ(output[k * stride], start[k] + frame[k]) << advance;
        std::copy(reference.begin() + static_cast<std::ptrdiff_t>(advance), reference.end(), reference.begin());
        std::fill(reference.end() - static_cast<std::ptrdiff_t>(advance), reference.end(), 0.0f);
        for (std::size_t k = 0; k + advance < size; ++k) reference[k] += frame[advance + k];
        EXPECT_EQ(sum, reference) << "advance " << advance;
        for (std::size_t k = advance * stride; k < output.size(); ++k) ASSERT_EQ(output[k], 9.0f) << "wrote past the output";
    }
}

TEST(BlockKernels, RampFramesScalesEachFrameByItsGain)
{
    Noise noise;
    SCOPED_TRACE(testing::Message() << "seed " << noise.seed);
    for (const std::size_t frames : {1, 4, 33, 256})
        for (const std::size_t channels : {1, 7, 36, 84}) {
            const std::vector<float> x = noise(frames * channels);
            std::vector<float> y = x;
            // The gain falls from 0.8 by step per frame. For 4 frames step is -0.075, giving 0.8,
            // 0.725, 0.65 and 0.575. Every channel of a frame shares that frame's gain.
            const float step = -0.3f / static_cast<float>(frames);
            kernels::rampFrames(y.data(), frames, channels, 0.8f, step);
            for (std::size_t f = 0; f < frames; ++f) {
                // The clones may fuse the gain's multiply-add: within a rounding of it.
                const float gain = 0.8f + static_cast<float>(f) * step;
                for (std::size_t c = 0; c < channels; ++c)
                    ASSERT_NEAR(y[f * channels + c], gain * x[f * channels + c], 2e-7f) << frames << "x" << channels;
            }
        }
}

}  // namespace
