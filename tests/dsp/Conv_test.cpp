/*
 * Tests Conv, ConvH and Interp by wiring each one between an AudioSource and a BlockCollector,
 * setting rate, channel count and block length on the source, preparing, and then pushing
 * interleaved audio in block sizes that cycle through a list. The collected output is compared
 * with directConvolution, a double-precision sum over the zero-stuffed input scaled by the factor,
 * so any block partition must give the same samples. Other cases cover ConvH::bestSize, how n and
 * fs follow the factor upstream and downstream, refused factors and channel counts, block cutting,
 * reported latency, a channel count changed without prepare, and pushes that must not allocate.
 */
#include "dsp/Conv.h"
#include "dsp/Interp.h"
#include "dsp/Resample.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/BlockCollector.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <stdexcept>

namespace {

using tavrin::Conv;
using tavrin::ConvH;
using tavrin::Interp;
using tavrin::test::BlockCollector;

TEST(ConvH, BestSizeMinimisesTransformWorkPerOutputSample)
{
    struct Case {
        int n, l, expected;
    };
    // 512 becomes a candidate only once n + 63 exceeds 256.
    const Case cases[] = {{2, 64, 128},   {64, 64, 128},  {65, 64, 128},  {66, 64, 256},   {96, 64, 256},
                          {193, 64, 256}, {194, 64, 512}, {512, 64, 512}, {4096, 64, 512}, {1, 1, 2},
                          {0, 0, 0},      {5, 0, 0}};
    // At l = 64 the table gives 128 up to n = 65, 256 from 66 through 193, and 512 from 194 on,
    // with n = 4096 still 512. With l = 0 the result is 0 for any n.
    for (const Case& c : cases) EXPECT_EQ(ConvH::bestSize(c.n, c.l), c.expected) << c.n << ", " << c.l;
}

// source → filter → collector; in.fs, in.nch and in.n from upstream.
template <typename F>
struct Chain {
    // Extra arguments go to F's constructor. The links are made first so that the fs, nch and n
    // set on the source reach the filter and the collector. prepare comes last, once all three are
    // known.
    template <typename... Args>
    Chain(double fs, int inN, int channels, Args&&... args) : filter(std::forward<Args>(args)...)
    {
        tavrin::connect(source, filter);
        tavrin::connect(filter, sink);
        source.setFs(fs, nullptr);
        source.setNch(channels, nullptr);
        source.setN(inN, nullptr);
        source.prepare(nullptr);
    }
    // Slices x into consecutive blocks whose frame counts cycle through sizes, each clipped to the
    // frames still left. A zero entry pushes an empty block, and the loop ends once every frame
    // has been pushed.
    void run(const std::vector<float>& x, std::size_t channels, const std::vector<std::size_t>& sizes)
    {
        const std::size_t frames = x.size() / channels;
        sink.reserveFrames(4 * frames, channels, frames + 1);
        std::size_t f = 0;
        for (std::size_t k = 0; f < frames; ++k) {
            const std::size_t count = std::min(sizes[k % sizes.size()], frames - f);
            source.audio({const_cast<float*>(x.data()) + f * channels, {count, channels}}, nullptr);
            f += count;
        }
    }
    tavrin::AudioSource source;
    F filter;
    BlockCollector sink;
};

// H times the direct convolution of the H-fold zero-stuffed input with h, in double.
std::vector<double> directConvolution(const std::vector<float>& x, std::size_t channels, const std::vector<float>& h, std::size_t up)
{
    const std::size_t frames = x.size() / channels;
    std::vector<double> y(frames * up * channels, 0.0);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t t = 0; t < h.size() && i * up + t < frames * up; ++t)
            for (std::size_t c = 0; c < channels; ++c)
                y[(i * up + t) * channels + c] += static_cast<double>(up) * h[t] * x[i * channels + c];
    return y;
}

TEST(Conv, EqualsDirectConvolutionOfTheZeroStuffedInputForAnyBlockPartition)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const std::size_t channels = 5, frames = 6000;  // one group of four and one more
    std::vector<float> x(frames * channels);
    for (float& v : x) v = noise(random);
    std::vector<float> h(64);
    for (float& v : h) v = noise(random) * 0.1f;

    // The random sizes range from 0 to in.n, so empty and short pushes mix with full ones.
    // sizes[0] = in.n makes the first push a full block.
    for (int up : {2, 1}) {
        for (int inN : {480, 97, 1, 32}) {
            SCOPED_TRACE(testing::Message() << "H " << up << ", in.n " << inN);
            std::vector<std::size_t> sizes(50);
            for (auto& s : sizes) s = std::uniform_int_distribution<std::size_t>(0, static_cast<std::size_t>(inN))(random);
            sizes[0] = static_cast<std::size_t>(inN);
            Chain<Conv> chain(48000.0, inN, static_cast<int>(channels), up, h);
            // out.n is the factor times in.n: 960 for H 2 at in.n 480.
            EXPECT_EQ(chain.filter.out.n, up * inN);
            chain.run(x, channels, sizes);
            const auto expected = directConvolution(x, channels, h, static_cast<std::size_t>(up));
            ASSERT_EQ(chain.sink.samples.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_NEAR(chain.sink.samples[i], expected[i], 2e-5 * (1.0 + std::abs(expected[i]))) << i / channels;
        }
    }
}

TEST(Interp, CutsA480FrameBlockIntoSegmentsOf224And32Frames)
{
    Chain<Interp> chain(48000.0, 480, 1, 2, tavrin::Resample::interpolationKernel());
    // With factor 2 and in.n 480 the filter picks a 512-point transform and a 960-frame output
    // block.
    EXPECT_EQ(chain.filter.fftLength(), 512u);
    EXPECT_EQ(chain.filter.out.n, 960);
    std::vector<float> x(480 * 3);
    // A deterministic input, so there is no seed to report.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * static_cast<float>(i * i % 1000));
    chain.run(x, 1, {480});
    // Each 480-frame push yields exactly one 960-frame block, three in all.
    EXPECT_EQ(chain.sink.blockFrames, (std::vector<std::size_t>{960, 960, 960}));
    const auto expected = directConvolution(x, 1, tavrin::Resample::interpolationKernel(), 2);
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(chain.sink.samples[i], expected[i], 2e-5) << i;
}

TEST(Interp, PassesAConstantAfterTheBuildUpAndAnImpulseAsTwiceTheKernel)
{
    const auto h = tavrin::Resample::interpolationKernel();
    Chain<Interp> constant(48000.0, 100, 1, 2, h);
    constant.run(std::vector<float>(300, 0.5f), 1, {100});
    // From output frame 63 on, the constant 0.5 must come through within 2e-6. Earlier frames are
    // left out as the build-up.
    for (std::size_t t = 63; t < 600; ++t) ASSERT_NEAR(constant.sink.samples[t], 0.5f, 2e-6f) << t;

    Chain<Interp> impulse(48000.0, 16, 1, 2, h);  // blocks shorter than 32 input frames
    std::vector<float> x(48, 0.0f);
    x[0] = 1.0f;
    impulse.run(x, 1, {16});
    // The impulse at input frame 0 is stuffed with one zero and scaled by the factor 2, so output
    // frame t is 2·h[t]. Frames 64 through 95 must then be silent.
    for (std::size_t t = 0; t < 64; ++t) EXPECT_NEAR(impulse.sink.samples[t], 2.0f * h[t], 1e-6f) << t;
    for (std::size_t t = 64; t < 96; ++t) EXPECT_NEAR(impulse.sink.samples[t], 0.0f, 1e-6f) << t;
}

TEST(Interp, ReportsTheDelayOfTheKernelAtTheOutputRate)
{
    Chain<Interp> chain(48000.0, 64, 1, 2, tavrin::Resample::interpolationKernel());
    ASSERT_TRUE(chain.filter.getLatency().has_value());
    // The latency is 31.5 output frames at the output rate of 2 × 48000 Hz.
    EXPECT_NEAR(*chain.filter.getLatency(), 31.5 / 96000.0, 1e-10);  // 0.328 ms
    // Measured: the energy centroid of an impulse's answer, in output frames.
    std::vector<float> x(128, 0.0f);
    x[0] = 1.0f;
    chain.run(x, 1, {64});
    // The centroid is the sum of t·y² over the sum of y², in output frames. Dividing by out.fs
    // turns it into seconds to compare with getLatency.
    double weighted = 0.0, energy = 0.0;
    for (std::size_t t = 0; t < chain.sink.samples.size(); ++t) {
        const double e = chain.sink.samples[t] * chain.sink.samples[t];
        weighted += static_cast<double>(t) * e;
        energy += e;
    }
    EXPECT_NEAR(weighted / energy / chain.filter.out.fs, *chain.filter.getLatency(), 1e-9);
}

// Nothing is prepared here; only propagation through the links is checked. Setting n 7 on the sink
// gives in.n 3 and out.n 6, since 7 is rounded down to a multiple of the factor. A rate set at
// either end is divided or multiplied by 2 at the other.
TEST(Interp, BlockLengthsFollowTheFactorInBothDirections)
{
    Interp interp(2, tavrin::Resample::interpolationKernel());
    tavrin::AudioSource source;
    BlockCollector sink;
    tavrin::connect(source, interp);
    tavrin::connect(interp, sink);
    sink.setN(7, nullptr);
    EXPECT_EQ(interp.in.n, 3);
    EXPECT_EQ(interp.out.n, 6);
    EXPECT_EQ(source.n, 3);
    EXPECT_EQ(sink.n, 6);
    sink.setFs(96000.0, nullptr);
    EXPECT_EQ(source.fs, 48000.0);
    source.setFs(44100.0, nullptr);
    EXPECT_EQ(sink.fs, 88200.0);
}

TEST(ConvH, RefusesChannelCountsWithoutAResponse)
{
    // Built without a response, the filter refuses any channel count: setNch returns false and
    // out.nch stays 0. A Conv with a one-tap response accepts 4 channels.
    ConvH bare(2, 64);
    tavrin::AudioSource source;
    tavrin::connect(source, bare);
    EXPECT_FALSE(source.setNch(4, nullptr));
    EXPECT_EQ(bare.out.nch, 0);
    Conv conv(1, {1.0f});
    tavrin::AudioSource other;
    tavrin::connect(other, conv);
    EXPECT_TRUE(other.setNch(4, nullptr));
    EXPECT_EQ(conv.out.nch, 4);
}

TEST(Conv, PushesNothingBeforePrepareAnEmptyBlockForZeroFramesAndCutsLongBlocks)
{
    Conv conv(2, std::vector<float>(64, 0.01f));
    tavrin::AudioSource source;
    BlockCollector sink;
    tavrin::connect(source, conv);
    tavrin::connect(conv, sink);
    std::vector<float> x(200 * 2, 1.0f);
    // Nothing has been prepared yet, so this push must reach nothing.
    source.audio({x.data(), {10, 2}}, nullptr);
    EXPECT_TRUE(sink.blockFrames.empty());

    source.setFs(48000.0, nullptr);
    source.setNch(2, nullptr);
    source.setN(50, nullptr);
    source.prepare(nullptr);
    source.audio({x.data(), {0, 2}}, nullptr);
    // After prepare, a zero-frame push still forwards one empty block.
    EXPECT_EQ(sink.blockFrames, std::vector<std::size_t>{0});
    source.audio({x.data(), {200, 2}}, nullptr);  // longer than in.n
    // in.n is 50, so the last block holds out.n = 2·50 = 100 frames.
    EXPECT_EQ(sink.blockFrames.back(), 100u);
}

TEST(ConvH, RefusesUpFactorsThatAreNotPowersOfTwoAtConstruction)
{
    // Zero, negative and non-power-of-two factors throw std::invalid_argument at construction, as
    // does ConvH with a negative second argument. 1, 2, 4 and 8 build.
    for (int up : {0, -1, -4, 3, 6, 12})
        EXPECT_THROW(Conv(up, std::vector<float>(8, 0.1f)), std::invalid_argument) << "H " << up;
    EXPECT_THROW(ConvH(2, -1), std::invalid_argument);
    for (int up : {1, 2, 4, 8}) EXPECT_NO_THROW(Conv(up, std::vector<float>(8, 0.1f))) << "H " << up;

    Conv conv(8, std::vector<float>(8, 0.1f));
    tavrin::AudioSource source;
    tavrin::connect(source, conv);
    // The refusal is reported by setN returning false, not by an exception.
    EXPECT_FALSE(source.setN(std::numeric_limits<int>::max() / 4, nullptr));  // 8·in.n is no int
}

TEST(Conv, ShortResponsesAndLargeFactorsStillConvolveEveryInputSample)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    struct Case {
        int up;
        std::size_t taps;
    };
    // Without a floor on the segment size, (2, 1), (2, 2), (4, 1) and (4, 3) lost every sample.
    const Case cases[] = {{2, 1}, {2, 2}, {4, 1}, {4, 3}, {8, 5}, {8, 64}, {4, 64}, {1, 1}};
    const std::size_t channels = 2, frames = 300;
    std::vector<float> x(frames * channels);
    for (float& v : x) v = noise(random);
    for (const Case& c : cases) {
        std::vector<float> h(c.taps);
        for (float& v : h) v = noise(random);
        // These sizes are not forced to start at in.n, so the first push may be empty or short.
        for (int inN : {1, 3, 16}) {
            SCOPED_TRACE(testing::Message() << "H " << c.up << ", L " << c.taps << ", in.n " << inN);
            std::vector<std::size_t> sizes(20);
            for (auto& s : sizes) s = std::uniform_int_distribution<std::size_t>(0, static_cast<std::size_t>(inN))(random);
            Chain<Conv> chain(48000.0, inN, static_cast<int>(channels), c.up, h);
            const std::size_t m = chain.filter.fftLength();
            // The transform must span at least 2H points and at least taps + H − 1. For H 8 with
            // 64 taps that means m ≥ 71.
            EXPECT_GE(m, 2u * static_cast<std::size_t>(c.up));
            EXPECT_GE(m + 1, c.taps + static_cast<std::size_t>(c.up));
            chain.run(x, channels, sizes);
            const auto expected = directConvolution(x, channels, h, static_cast<std::size_t>(c.up));
            ASSERT_EQ(chain.sink.samples.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_NEAR(chain.sink.samples[i], expected[i], 2e-5 * (1.0 + std::abs(expected[i]))) << i / channels;
        }
    }
}

// After prepare, the channel count changes with no new prepare. out.nch follows the change, but
// blocks still go out with the prepared count. Going 2 → 6, input channels 2..5 are dropped. Going
// 6 → 1, output channels 1..5 come out as zeros.
TEST(Conv, AChannelCountChangedWithoutPrepareKeepsThePreparedChannels)
{
    const auto h = tavrin::Resample::interpolationKernel();
    struct Case {
        int prepared, changed;
    };
    for (const Case c : {Case{2, 6}, Case{6, 1}}) {
        SCOPED_TRACE(testing::Message() << c.prepared << " -> " << c.changed << " channels");
        Chain<Interp> chain(48000.0, 64, c.prepared, 2, h);
        ASSERT_TRUE(chain.source.setNch(c.changed, nullptr));  // no prepare follows
        ASSERT_EQ(chain.filter.out.nch, c.changed);
        const auto changed = static_cast<std::size_t>(c.changed);
        const auto prepared = static_cast<std::size_t>(c.prepared);
        std::vector<float> x(64 * changed);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
        chain.run(x, changed, {64});
        ASSERT_EQ(chain.sink.blockChannels, std::vector<std::size_t>{prepared});
        const auto expected = directConvolution(x, changed, h, 2);
        // 128 output frames are 64 input frames times the factor 2.
        for (std::size_t f = 0; f < 128; ++f)
            for (std::size_t ch = 0; ch < prepared; ++ch)
                ASSERT_NEAR(chain.sink.at(f, ch), ch < changed ? expected[f * changed + ch] : 0.0, 2e-5) << f << ", " << ch;
    }
}

TEST(Conv, FiltersWithoutAllocating)
{
    // 84 channels at in.n 192 with the interpolation kernel. The collector is reserved ahead so
    // that only the filter's work is measured, and a short 5-frame push is checked as well.
    Chain<Interp> chain(48000.0, 192, 84, 2, tavrin::Resample::interpolationKernel());
    std::vector<float> x(192 * 84, 0.25f);
    chain.sink.reserveFrames(4 * 384, 84, 4);
    EXPECT_NO_ALLOCATION(chain.source.audio({x.data(), {192, 84}}, nullptr));
    EXPECT_NO_ALLOCATION(chain.source.audio({x.data(), {5, 84}}, nullptr));
}

}  // namespace
