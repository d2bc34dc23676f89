#include "dsp/Resample_4.h"
#include "dsp/SixTapKernel.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/BlockCollector.h"
#include "support/SineFit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

namespace {

using tavrin::Resample_4;
using tavrin::test::BlockCollector;
constexpr double pi = std::numbers::pi;
constexpr std::size_t kept = Resample_4::keptRows;

TEST(SixTapKernel, LandsOnTapTwoAtMinusHalfIsSymmetricAndNearlySumsToOne)
{
    const auto atTap = tavrin::sixTapWeights(-0.5f);
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(atTap[j], j == 2 ? 1.0f : 0.0f, 2e-6f) << j;
    const auto middle = tavrin::sixTapWeights(0.0f);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(middle[j], tavrin::sixTapCoefficients[j][0]);
    for (int i = 0; i <= 1000; ++i) {
        const float x = -0.5f + static_cast<float>(i) / 1000.0f;
        const auto w = tavrin::sixTapWeights(x);
        const auto mirrored = tavrin::sixTapWeights(-x);
        float sum = 0.0f;
        for (int j = 0; j < 6; ++j) {
            sum += w[j];
            EXPECT_NEAR(w[5 - j], mirrored[j], 1e-6f) << x;
        }
        EXPECT_NEAR(sum, 1.0f, 4e-4f) << x;
    }
}

// source → Resample_4 → collector; in.fs from upstream, out.fs and out.n from downstream.
struct Chain {
    Chain(double inFs, double outFs, int outFrames, int channels)
    {
        tavrin::connect(source, resampler);
        tavrin::connect(resampler, sink);
        source.setFs(inFs, nullptr);
        source.setNch(channels, nullptr);
        sink.setFs(outFs, nullptr);
        sink.setN(outFrames, nullptr);
        source.prepare(nullptr);
    }
    void push(const float* data, std::size_t frames, std::size_t channels)
    {
        source.audio({const_cast<float*>(data), {frames, channels}}, nullptr);
    }
    tavrin::AudioSource source;
    Resample_4 resampler;
    BlockCollector sink;
};

// Input frame counts a clock-tracking upstream delivers for output blocks of n frames at ratio r:
// the whole frames the ideal read position passes.
std::vector<std::size_t> trackerBlocks(double r, std::size_t n, std::size_t blocks, double offset = 0.0)
{
    std::vector<std::size_t> sizes;
    for (std::size_t k = 0; k < blocks; ++k)
        sizes.push_back(static_cast<std::size_t>(std::floor(offset + r * n * (k + 1)) - std::floor(offset + r * n * k)));
    return sizes;
}

// The continuous resampler on the whole stream: output g interpolates at input position
// g·r + 0.5 − keptRows + 2 (taps k … k + 5 around it), silence before the first frame.
float continuous(const std::vector<float>& x, std::size_t channels, std::size_t c, double r, std::size_t g)
{
    const double q = 0.5 + static_cast<double>(g) * r;
    const double k = std::floor(q);
    const auto w = tavrin::sixTapWeights(static_cast<float>(q - k) - 0.5f);
    float sum = 0.0f;
    for (int j = 0; j < 6; ++j) {
        const long frame = static_cast<long>(k) + j - static_cast<long>(kept);
        sum += w[j] * (frame < 0 ? 0.0f : x[static_cast<std::size_t>(frame) * channels + c]);
    }
    return sum;
}

TEST(Resample_4, OutputDoesNotDependOnTheBlockPartitionDownToSingleFrames)
{
    const std::size_t channels = 3;
    for (double r : {1.0, 0.75, 1.25}) {
        std::vector<float> reference;
        for (std::size_t n : {64u, 1u, 2u, 3u, 4u, 5u, 7u}) {
            SCOPED_TRACE(testing::Message() << "r " << r << ", out.n " << n);
            const std::size_t outFrames = 640;
            const auto sizes = trackerBlocks(r, n, outFrames / n);
            std::vector<float> x(static_cast<std::size_t>(r * outFrames + 8) * channels);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
            Chain chain(48000.0 * r, 48000.0, static_cast<int>(n), static_cast<int>(channels));
            std::size_t at = 0;
            for (std::size_t f : sizes) {
                chain.push(x.data() + at * channels, f, channels);
                at += f;
                ASSERT_GE(chain.resampler.readPosition, 0.0);
                ASSERT_LE(chain.resampler.readPosition, 3.0);
            }
            if (reference.empty()) {
                reference = chain.sink.samples;
                for (std::size_t g = 0; g < reference.size() / channels; ++g)
                    for (std::size_t c = 0; c < channels; ++c)
                        ASSERT_NEAR(reference[g * channels + c], continuous(x, channels, c, r, g), 1e-6f) << g;
            } else {
                const std::size_t common = std::min(reference.size(), chain.sink.samples.size());
                for (std::size_t i = 0; i < common; ++i) ASSERT_EQ(chain.sink.samples[i], reference[i]) << i / channels;
            }
        }
    }
}

TEST(Resample_4, EveryTapLandsOnDeliveredDataWhenTheUpstreamRunsAFrameShort)
{
    // r = 1 with blocks one frame short push the position to the top of its range; the newest
    // output frames then need rows up to the last delivered one.
    const std::size_t n = 64;
    const std::vector<std::size_t> sizes{64, 63, 63, 64, 64, 63, 65, 66, 64, 64};
    std::vector<float> x(700);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    Chain chain(48000.0, 48000.0, static_cast<int>(n), 1);
    std::size_t consumed = 0;
    for (std::size_t f : sizes) {
        const double start = chain.resampler.readPosition;
        const std::size_t before = chain.sink.samples.size();
        chain.push(x.data() + consumed, f, 1);
        for (std::size_t o = 0; o < n; ++o) {
            // Input position of output o: consumed − keptRows + start + o + 2 (frames).
            const double q = static_cast<double>(consumed) + start + static_cast<double>(o);
            const double k = std::floor(q);
            const auto w = tavrin::sixTapWeights(static_cast<float>(q - k) - 0.5f);
            float expected = 0.0f;
            for (int j = 0; j < 6; ++j) {
                const long frame = static_cast<long>(k) + j - static_cast<long>(kept);
                ASSERT_LT(frame, static_cast<long>(consumed + f)) << "tap beyond the delivered data";
                expected += w[j] * (frame < 0 ? 0.0f : x[static_cast<std::size_t>(frame)]);
            }
            ASSERT_NEAR(chain.sink.samples[before + o], expected, 1e-6f) << "block at " << consumed << ", frame " << o;
        }
        consumed += f;
    }
}

// An underrun must not hold the newest frame: a held frame is a DC level, which the de-emphasis
// behind the device chains turns into a swing far louder than the signal. A constant input
// shows a held frame at once.
TEST(Resample_4, AnUnderrunComesOutAsSilenceBetweenShortFadesAndCountsOnce)
{
    const std::size_t n = 32, channels = 2;
    Chain chain(48000.0, 48000.0, static_cast<int>(n), static_cast<int>(channels));
    const std::size_t fade = static_cast<std::size_t>(Resample_4::gapFadeSeconds * 48000.0);
    const std::vector<float> ones(2 * n * channels, 1.0f);
    for (int k = 0; k < 8; ++k) chain.push(ones.data(), n, channels);
    chain.sink.clear();
    for (std::size_t f : {5u, 0u, 0u}) chain.push(ones.data(), f, channels);
    EXPECT_EQ(chain.resampler.gaps.load(), 1u) << "one gap, however many blocks it lasts";
    const std::vector<float> gap = chain.sink.samples;
    ASSERT_EQ(gap.size(), 3 * n * channels);
    for (std::size_t i = 1; i < gap.size(); ++i) EXPECT_LE(gap[i], gap[i - 1] + 1e-6f) << "fading out, frame " << i / channels;
    for (std::size_t i = n * channels; i < gap.size(); ++i) ASSERT_EQ(gap[i], 0.0f) << "silence, frame " << i / channels;

    chain.sink.clear();
    for (int k = 0; k < 6; ++k) chain.push(ones.data(), n, channels);
    const std::vector<float> resumed = chain.sink.samples;
    EXPECT_LT(resumed[0], 2.0f / static_cast<float>(fade)) << "the stream fades in";
    for (std::size_t i = channels; i < resumed.size(); ++i) EXPECT_GE(resumed[i], resumed[i - channels] - 4e-4f) << i / channels;
    for (std::size_t i = (fade + 2) * channels; i < resumed.size(); ++i) EXPECT_NEAR(resumed[i], 1.0f, 4e-4f) << i / channels;
    EXPECT_EQ(chain.resampler.gaps.load(), 1u);

    chain.push(ones.data(), 3, channels);
    EXPECT_EQ(chain.resampler.gaps.load(), 2u) << "a new gap after data came back";
}

// An upstream that keeps delivering less than a block needs (a host block shorter than the
// one prepared for) leaves a gap in every block: each block's data comes out between short fades,
// never louder than the input and never as lasting silence.
TEST(Resample_4, BlocksThatAllFallShortComeOutAsFadedStretchesNotLastingSilence)
{
    const std::size_t n = 512, channels = 2;
    for (const std::size_t delivered : {400u, 505u}) {
        SCOPED_TRACE(testing::Message() << delivered << " frames a block");
        Chain chain(48000.0, 48000.0, static_cast<int>(n), static_cast<int>(channels));
        const std::vector<float> ones(n * channels, 1.0f);
        chain.push(ones.data(), n, channels);
        for (int k = 0; k < 20; ++k) chain.push(ones.data(), delivered, channels);
        EXPECT_EQ(chain.resampler.gaps.load(), 20u) << "each block ends in a gap of its own";
        const std::vector<float>& s = chain.sink.samples;
        for (std::size_t b = 1; b <= 20; ++b) {
            const auto first = s.begin() + static_cast<std::ptrdiff_t>(b * n * channels);
            const float peak = *std::max_element(first, first + static_cast<std::ptrdiff_t>(n * channels));
            ASSERT_NEAR(peak, 1.0f, 4e-4f) << "block " << b;
        }
    }
}

TEST(Resample_4, AsksUpstreamForTheLargestBlockOneOutputBlockNeeds)
{
    Chain chain(24000.0, 48000.0, 256, 1);
    EXPECT_EQ(chain.resampler.in.n, 134);  // ⌈0.5 · 256⌉ + 6
    EXPECT_EQ(chain.source.n, 134);
    EXPECT_EQ(chain.resampler.history.dim[0], 134 + kept);
    // A rate from upstream is only stored: cheap enough for every host block.
    EXPECT_NO_ALLOCATION(chain.source.setFs(24000.0 * (1.0 - 40e-6), nullptr));
    EXPECT_EQ(chain.source.n, 134);
    chain.sink.setN(100, nullptr);
    EXPECT_EQ(chain.source.n, 50 + 6);
    chain.sink.setFs(96000.0, nullptr);
    EXPECT_EQ(chain.source.n, 25 + 6);
}

TEST(Resample_4, ComesBackToTheMiddleWhenABlockThrowsThePositionOutOrFarther)
{
    // From 2.9 with 100 frames due at r = 1: the position moves by 100 − frames.
    struct Case {
        std::size_t frames;
        double expected;
    };
    for (const Case c : {Case{99, 3.9}, Case{98, 2.0}, Case{101, 1.9}, Case{102, 0.9}, Case{103, 2.0}, Case{96, 2.0}}) {
        Chain chain(48000.0, 48000.0, 100, 1);
        chain.resampler.readPosition = 2.9;
        const std::vector<float> x(103, 0.0f);
        chain.push(x.data(), c.frames, 1);
        EXPECT_NEAR(chain.resampler.readPosition, c.expected, 1e-12) << c.frames;
    }
}

// Putting the position back splices the stream (rows skipped or read again): a step there is a
// click, and behind the device chains' de-emphasis a swing far louder than the signal. The block
// before the splice fades out and the one after fades in, so no two neighbouring output frames
// differ by more than the signal's own slope allows.
TEST(Resample_4, APositionPutBackFadesTheSpliceInsteadOfSteppingTheStream)
{
    const std::size_t n = 256;
    constexpr double omega = 0.2;  // the largest step of the sine between frames is omega
    for (const std::size_t shortBlock : {n - 3, n + 3, n + 40}) {
        SCOPED_TRACE(testing::Message() << "a block of " << shortBlock << " frames");
        Chain chain(48000.0, 48000.0, static_cast<int>(n), 1);
        std::vector<float> x(20 * n);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(omega * static_cast<double>(i)));
        std::size_t at = 0;
        for (int k = 0; k < 12; ++k) {
            const std::size_t frames = k == 6 ? shortBlock : n;
            chain.push(x.data() + at, frames, 1);
            at += frames;
        }
        EXPECT_EQ(chain.resampler.positionResets.load(), 1u);
        const std::vector<float>& y = chain.sink.samples;
        float largestStep = 0.0f;
        for (std::size_t i = 2 * n; i < y.size(); ++i) largestStep = std::max(largestStep, std::abs(y[i] - y[i - 1]));
        EXPECT_LT(largestStep, static_cast<float>(omega) * 1.1f);
    }
}

TEST(Resample_4, AfterALateBlockThePositionStaysInsideWhileTheRatesDrift)
{
    // A clock-tracking upstream reads up to the whole frame at or after its ideal position, so
    // its blocks swing this position by up to one of its frames as the rates drift: one row, or
    // two behind an interpolator by two (its frames arrive here doubled). Once a late block (an
    // empty one, its frames delivered with the next) has thrown the position out, it must come
    // back where the swing cannot carry it out again, whatever the swing's phase: each later
    // exit would skip or repeat a fraction of a frame in a stream that is clean again.
    const std::size_t n = 256;
    const std::vector<float> x((2 * n + 16) * 4, 0.0f);
    for (const std::size_t rowsPerFrame : {1u, 2u})
        for (const double ppm : {120.0, -120.0, 37.0, -37.0})
            for (std::size_t late = 40; late < 60; ++late) {
                SCOPED_TRACE(testing::Message() << rowsPerFrame << " rows per upstream frame, " << ppm << " ppm, late block " << late);
                const double r = static_cast<double>(rowsPerFrame) * (1.0 + ppm * 1e-6);
                Chain chain(48000.0 * r, 48000.0, static_cast<int>(n), 1);
                const auto upTo = [&](std::size_t k) { return static_cast<std::size_t>(std::ceil(0.3 + r / static_cast<double>(rowsPerFrame) * n * k)); };
                std::size_t exits = 0, delivered = upTo(0);
                for (std::size_t k = 1; k < 3000; ++k) {
                    const std::size_t frames = k == late ? 0 : upTo(k) - delivered;
                    const double expected = chain.resampler.readPosition + r * n - static_cast<double>(rowsPerFrame * frames);
                    chain.push(x.data(), rowsPerFrame * frames, 1);
                    delivered += frames;
                    if (std::abs(chain.resampler.readPosition - expected) > 1e-9 && k >= late) ++exits;
                }
                EXPECT_LE(exits, 2u) << "only the late block and its catch-up may move the position back";
            }
}

TEST(Resample_4, ReportsItsDelayIncludingTheLookAhead)
{
    Chain chain(96000.0, 48000.0, 64, 1);
    ASSERT_TRUE(chain.resampler.getLatency().has_value());
    EXPECT_DOUBLE_EQ(*chain.resampler.getLatency(), (3.0 + Resample_4::lookAheadRows) / 96000.0);
    // At r = 1 an impulse comes out centred between output frames 3 + lookAhead and the next
    // (the half-sample blend after prepare).
    Chain unity(48000.0, 48000.0, 16, 1);
    std::vector<float> x(16, 0.0f);
    x[0] = 1.0f;
    unity.push(x.data(), 16, 1);
    std::fill(x.begin(), x.end(), 0.0f);
    unity.push(x.data(), 16, 1);
    const std::size_t peak = static_cast<std::size_t>(
        std::max_element(unity.sink.samples.begin(), unity.sink.samples.end()) - unity.sink.samples.begin());
    EXPECT_EQ(unity.sink.samples[peak], unity.sink.samples[peak + 1]) << "symmetric blend";
    EXPECT_EQ(peak, 3u + Resample_4::lookAheadRows);
}

TEST(Resample_4, InterpolatesWithoutAllocatingAndSurvivesOversizedBlocks)
{
    Chain chain(48000.0, 48000.0, 64, 84);
    std::vector<float> x(200 * 84, 0.5f);
    chain.sink.reserveFrames(64 * 3, 84, 3);
    EXPECT_NO_ALLOCATION(chain.push(x.data(), 64, 84));
    EXPECT_NO_ALLOCATION(chain.push(x.data(), 3, 84));
    EXPECT_NO_ALLOCATION(chain.push(x.data(), 200, 84));  // more than in.n: cut to the history
    EXPECT_EQ(chain.sink.blockFrames.size(), 3u);
}

TEST(Resample_4, KeepsThePreparedShapeWhenChannelsOrLengthChangeWithoutAPrepare)
{
    Chain chain(48000.0, 48000.0, 64, 2);
    std::vector<float> x(80 * 5, 0.5f);
    chain.sink.reserveFrames(64 * 4, 2, 4);
    struct Change {
        const char* name;
        int channels;
        int outFrames;
    };
    for (const Change& c : {Change{"more channels", 5, 64}, Change{"fewer channels", 1, 64},
                            Change{"longer output blocks", 2, 128}}) {
        SCOPED_TRACE(c.name);
        chain.source.setNch(c.channels, nullptr);
        chain.sink.setN(c.outFrames, nullptr);
        chain.push(x.data(), 70, static_cast<std::size_t>(c.channels));
        ASSERT_EQ(chain.sink.blockFrames.back(), 64u);
        EXPECT_EQ(chain.resampler.out.nch, c.channels) << "the parameter itself is stored";
    }
    EXPECT_EQ(chain.sink.blockChannels, std::vector<std::size_t>(3, 2)) << "the prepared two channels";
}

TEST(Resample_4, ReproducesASineWithinMinus75dBUpTo10kHzAt96kHzWithARateOff40ppm)
{
    const double outFs = 96000.0, inFs = outFs * (1.0 - 40e-6);
    const std::size_t n = 192, blocks = 500;
    for (double hz : {100.0, 1000.0, 5000.0, 10000.0}) {
        Chain chain(inFs, outFs, static_cast<int>(n), 1);
        const auto sizes = trackerBlocks(inFs / outFs, n, blocks, 0.3);
        std::vector<float> x(n * blocks + 16);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2.0 * pi * hz * static_cast<double>(i) / inFs));
        std::size_t at = 0;
        for (std::size_t f : sizes) {
            chain.push(x.data() + at, f, 1);
            at += f;
        }
        const double db = tavrin::test::sineResidualDb(chain.sink.samples, 2.0 * pi * hz / outFs, 2 * n);
        EXPECT_LE(db, -75.0) << hz << " Hz";
        std::printf("bare Resample_4 at 96 kHz, %.0f Hz: %.1f dB\n", hz, db);
    }
}



// An upstream that answers each request with the whole frames the ideal read position passes
// for the request's length, as the buffer tracker does.
struct RequestedFeeder : tavrin::Filter {
    void requestAudio(double seconds, tavrin::AudioNodeBase*) override
    {
        wanted += seconds * in.fs;
        const auto frames = static_cast<std::size_t>(std::floor(wanted)) - delivered;
        out.audio({const_cast<float*>(stream->data()) + delivered * channels, {frames, channels}}, this);
        delivered += frames;
    }
    const std::vector<float>* stream = nullptr;
    std::size_t channels = 1;
    double wanted = 0.0;
    std::size_t delivered = 0;
};

TEST(Resample_4, ABlockIsAsLongAsItsRequestAskedAndTheStreamStaysContinuousWhenRequestsVary)
{
    const std::size_t channels = 2;
    for (const double r : {1.0, 2.0}) {
        SCOPED_TRACE(testing::Message() << "r " << r);
        std::vector<float> x(static_cast<std::size_t>(r * 70000) * channels);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.037 * static_cast<double>(i / channels)));
        tavrin::AudioSource source;
        RequestedFeeder feeder;
        Resample_4 resampler;
        BlockCollector sink;
        tavrin::connect(source, feeder);
        tavrin::connect(feeder, resampler);
        tavrin::connect(resampler, sink);
        source.setFs(48000.0 * r, nullptr);
        source.setNch(static_cast<int>(channels), nullptr);
        sink.setFs(48000.0, nullptr);
        sink.setN(256, nullptr);
        source.prepare(nullptr);
        feeder.stream = &x;
        feeder.channels = channels;
        std::mt19937 random(3);
        std::uniform_int_distribution<int> length(1, 256);
        std::size_t outputFrames = 0;
        while (outputFrames < 60000) {
            const int frames = length(random);
            const std::size_t before = sink.samples.size();
            sink.links[0]->requestAudio(frames / 48000.0, &sink);
            ASSERT_EQ(sink.samples.size() - before, static_cast<std::size_t>(frames) * channels);
            outputFrames += static_cast<std::size_t>(frames);
        }
        EXPECT_EQ(resampler.gaps.load(), 0u);
        EXPECT_EQ(resampler.positionResets.load(), 0u);
        for (std::size_t g = 0; g < outputFrames; ++g)
            for (std::size_t c = 0; c < channels; ++c)
                ASSERT_NEAR(sink.samples[g * channels + c], continuous(x, channels, c, r, g), 1e-5f) << g;
    }
}

}  // namespace
