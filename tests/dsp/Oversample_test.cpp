/*
 * Tests Oversample, a node between two spectral streams. Going downstream it multiplies length,
 * rate and FFT size by an integer factor, and going upstream it divides them. It copies each input
 * bin into the low bins of a longer spectrum, zeroes the rest, and multiplies each frame's
 * position by the factor. OversampleChain feeds it from a spectral AudioSource (4 channels, FFT
 * size 512, n = 256, 48 kHz), prepares once, and records what reaches a SpyNode. Frames that miss
 * the prepared layout are dropped and counted, as is every frame when the factor is below 1.
 */
#include "dsp/Oversample.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/SpyNode.h"

#include <gtest/gtest.h>

#include <random>

using tavrin::Oversample;
using tavrin::test::SpyNode;

namespace {

// source (spectral stream) → Oversample → spy
struct OversampleChain {
    explicit OversampleChain(int factor, int fftSize = 512, int n = 256, int nch = 4)
    {
        over.factor = factor;
        source.setFs(48000.0, nullptr);
        source.setFFTSize(fftSize, n, nullptr);
        source.setNch(nch, nullptr);
        tavrin::connect(source, over);
        tavrin::connect(over, spy);
        source.prepare(nullptr);
    }
    tavrin::AudioSource source;
    Oversample over;
    SpyNode spy;
};

// Factor 2 from upstream gives 256 → 512, 48 kHz → 96 kHz and 512 → 1024, with the channel count
// unchanged. Values announced by the spy are halved on their way up: 300 → 150 back to the source,
// 88.2 → 44.1 kHz, and FFT size 2048 with n 600 → 1024 with 300.
TEST(Oversample, PortsAreTiedByTheFactorInBothDirections)
{
    OversampleChain chain(2);
    EXPECT_EQ(chain.over.out.n, 512);
    EXPECT_EQ(chain.over.out.fs, 96000.0);
    EXPECT_EQ(chain.over.out.fftSize, 1024);
    EXPECT_EQ(chain.over.out.nch, 4);
    EXPECT_EQ(chain.spy.fftSize, 1024);

    chain.spy.setN(300, nullptr);  // announced from downstream
    EXPECT_EQ(chain.over.in.n, 150);
    EXPECT_EQ(chain.source.n, 150);
    chain.spy.setFs(88200.0, nullptr);
    EXPECT_EQ(chain.over.in.fs, 44100.0);
    chain.spy.setFFTSize(2048, 600, nullptr);
    EXPECT_EQ(chain.over.in.fftSize, 1024);
    EXPECT_EQ(chain.over.in.n, 300);
}

class OversampleFactor : public ::testing::TestWithParam<int> {};

// For each factor the output has factor·256 + 1 bins. With factor 3 that is 769 bins: the first
// 257 are copies and the rest are zero. Positions 192, 193 and 194 arrive multiplied by the
// factor.
TEST_P(OversampleFactor, CopiesEveryBinIntoTheLowBinsAndScalesThePosition)
{
    const int factor = GetParam();
    OversampleChain chain(factor);
    const auto seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    for (int frame = 0; frame < 3; ++frame) {
        for (auto& v : chain.source.buffer) v = g(rng);
        chain.source.pushSpectrum(192 + frame);

        const auto in = chain.source.spectrumView();
        const auto out = chain.spy.lastSpectrum;
        ASSERT_EQ(out.dim[0], 4u);
        ASSERT_EQ(out.dim[1], static_cast<std::size_t>(factor * 256 + 1));
        EXPECT_EQ(chain.spy.received("FFTAudio").back().value, (192 + frame) * factor);
        for (std::size_t c = 0; c < 4; ++c)
            for (std::size_t k = 0; k < out.dim[1]; ++k) {
                const bool low = k < in.dim[1];
                EXPECT_EQ(out.realRow(c)[k], low ? in.realRow(c)[k] : 0.0f) << c << ' ' << k;
                EXPECT_EQ(out.imagRow(c)[k], low ? in.imagRow(c)[k] : 0.0f) << c << ' ' << k;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Factors, OversampleFactor, ::testing::Values(1, 2, 3));

// An empty view with position 0, sent right after prepare, still pushes a full 513-bin spectrum of
// zeros at factor 2.
TEST(Oversample, AnEmptyFrameRightAfterPreparePushesSilence)
{
    OversampleChain chain(2);
    chain.over.FFTAudio({}, 0, &chain.over.in);
    const auto out = chain.spy.lastSpectrum;
    ASSERT_EQ(out.dim[1], 513u);
    for (std::size_t c = 0; c < out.dim[0]; ++c)
        for (std::size_t k = 0; k < out.dim[1]; ++k) EXPECT_EQ(out.realRow(c)[k] + out.imagRow(c)[k], 0.0f);
}

TEST(Oversample, FramesThatDoNotFitThePreparedLayoutAreDroppedAndCounted)
{
    // Prepared with factor 1, so its buffers hold 4 channels of 257 bins.
    OversampleChain chain(1);
    // The device rate arrives after prepare and flips the factor; the chain re-announces the
    // output, but the buffers are those of the last prepare until the graph is prepared again.
    chain.over.factor = 2;
    chain.over.out.fftSize = 1024;
    chain.over.out.n = 512;
    chain.over.out.onSetFFTSize(&chain.over);
    chain.source.pushSpectrum(256);  // still the prepared layout: passes with the prepared factor
    EXPECT_EQ(chain.spy.received("FFTAudio").back().value, 256.0);
    EXPECT_EQ(chain.over.droppedFrames.load(), 0u);

    std::vector<float> big(2 * 5 * 513, 1.0f);
    struct Case {
        const char* name;
        std::size_t channels, bins;
    };
    // Each case breaks the prepared 4 × 257 layout in either bins or channels.
    for (const Case& c : {Case{"more bins", 4, 513}, Case{"fewer bins", 4, 129}, Case{"more channels", 5, 257},
                          Case{"fewer channels", 3, 257}}) {
        const std::size_t before = chain.spy.count("FFTAudio");
        // The imaginary part starts 5·513 floats in, past the largest real block.
        chain.over.FFTAudio({big.data(), big.data() + 5 * 513, {c.channels, c.bins}, {c.bins, 1}}, 256, &chain.over.in);
        EXPECT_EQ(chain.spy.count("FFTAudio"), before) << c.name;
    }
    EXPECT_EQ(chain.over.droppedFrames.load(), 4u);

    // After a new prepare, factor 2 takes effect: position 512 and 513 bins.
    chain.source.setFFTSize(512, 256, nullptr);  // the owner prepares again: the new factor holds
    chain.source.prepare(nullptr);
    chain.source.pushSpectrum(256);
    EXPECT_EQ(chain.spy.received("FFTAudio").back().value, 512.0);
    EXPECT_EQ(chain.spy.lastSpectrum.dim[1], 513u);
}

// Factors 0 and −2 leave the output's n, FFT size and rate at 0. They refuse the halved values
// from downstream, so the input keeps 256, 512 and 48 kHz, and they drop the frame pushed after
// prepare.
TEST(Oversample, AFactorBelowOneRefusesEveryParameterAndDropsEveryFrame)
{
    for (const int factor : {0, -2}) {
        SCOPED_TRACE(::testing::Message() << "factor " << factor);
        OversampleChain chain(factor);
        EXPECT_EQ(chain.over.out.n, 0);
        EXPECT_EQ(chain.over.out.fftSize, 0);
        EXPECT_EQ(chain.over.out.fs, 0.0);
        // From downstream as well: these divided by the factor.
        EXPECT_FALSE(chain.spy.setN(300, nullptr));
        EXPECT_FALSE(chain.spy.setFs(88200.0, nullptr));
        EXPECT_FALSE(chain.spy.setFFTSize(2048, 600, nullptr));
        EXPECT_EQ(chain.over.in.n, 256);
        EXPECT_EQ(chain.over.in.fftSize, 512);
        EXPECT_EQ(chain.over.in.fs, 48000.0);

        chain.source.prepare(nullptr);
        const std::size_t before = chain.spy.count("FFTAudio");
        chain.source.pushSpectrum(256);
        EXPECT_EQ(chain.spy.count("FFTAudio"), before);
        EXPECT_EQ(chain.over.droppedFrames.load(), 1u);
    }
}

TEST(Oversample, FramesAllocateNothing)
{
    OversampleChain chain(2);
    // Pushing one frame through the prepared chain must not touch the heap.
    EXPECT_NO_ALLOCATION(chain.source.pushSpectrum(256));
}

}  // namespace
