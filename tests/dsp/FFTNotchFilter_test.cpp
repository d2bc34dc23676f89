/*
 * Tests a per-channel spectral notch that removes a steady tone at a set frequency. The notch
 * builds a kernel describing how the analysis window spreads that tone over a span of bins around
 * its nearest bin, learns a per-channel estimate over a limited number of frames, and corrects
 * only that span. AnalysedStream runs interleaved time-domain blocks through an overlap-add Hann
 * analysis, with or without the notch, into a SpectrumCollector. A plain and a notched stream fed
 * the same blocks can then be compared bin by bin, while NotchAlone hands frames made by hand
 * straight to the notch. Tests with random seeds print the seed through SCOPED_TRACE so a failure
 * can be replayed.
 */
#include "dsp/FFTNotchFilter.h"
#include "dsp/OverlapAddInHann.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/SpectrumCollector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>

using tavrin::FFTNotchFilter;
using tavrin::OverlapAddInHann;
using tavrin::test::SpectrumCollector;

namespace {

// Channel count for the widest tests, so per-channel state is exercised across many channels at
// once.
constexpr std::size_t capsules = 84;

// source → analysis → [notch] → spectrum collector
struct AnalysedStream {
    // The notch is optional so one harness also gives the plain reference stream; source.prepare
    // is called only after every connection in the chain is made.
    AnalysedStream(double fs, int n, std::size_t nch, std::unique_ptr<FFTNotchFilter> withNotch = nullptr)
        : analysis(nullptr, 0.003f), notch(std::move(withNotch))
    {
        source.setFs(fs, nullptr);
        source.setN(n, nullptr);
        source.setNch(static_cast<int>(nch), nullptr);
        tavrin::connect(source, analysis);
        if (notch) {
            tavrin::connect(analysis, *notch);
            tavrin::connect(*notch, collector);
        } else {
            tavrin::connect(analysis, collector);
        }
        source.prepare(nullptr);
    }
    void push(std::vector<float>& block, std::size_t frames)
    {
        // Samples are interleaved frame by frame, frames rows of source.nch values, the same f *
        // nch + c layout ToneSignal::fill writes.
        source.audio({block.data(), {frames, static_cast<std::size_t>(source.nch)}}, nullptr);
    }
    tavrin::AudioSource source;
    OverlapAddInHann analysis;
    std::unique_ptr<FFTNotchFilter> notch;
    SpectrumCollector collector;
};

// Per channel: a steady tone at `toneHz` with its own amplitude and phase, plus a weaker tone
// far away that the notch must leave alone.
struct ToneSignal {
    // Amplitudes come from [0.1, 1), so every channel's tone is at least 0.1; passing otherLevel 0
    // leaves the tone alone on the channel.
    ToneSignal(double fs, double toneHz, std::size_t nch, std::mt19937& rng, double otherLevel = 0.05)
        : fs(fs), toneHz(toneHz), otherLevel(otherLevel)
    {
        std::uniform_real_distribution<double> amplitude(0.1, 1.0), phase(0.0, 2.0 * std::numbers::pi);
        // Braced initialisation evaluates left to right, so each channel draws amplitude, phase
        // and otherPhase in that order and a given seed always yields the same channels.
        for (std::size_t c = 0; c < nch; ++c) channels.push_back({amplitude(rng), phase(rng), phase(rng)});
    }
    void fill(std::vector<float>& block, std::size_t start, std::size_t frames) const
    {
        const std::size_t nch = channels.size();
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < nch; ++c) {
                // t is the absolute sample index, so a block filled at start = b * n continues the
                // previous block with no phase jump; both tones are computed in double and only
                // their sum is narrowed to float.
                const double t = static_cast<double>(start + f);
                block[f * nch + c] = static_cast<float>(
                    channels[c].amplitude * std::cos(2.0 * std::numbers::pi * toneHz * t / fs + channels[c].phase) +
                    otherLevel * std::cos(2.0 * std::numbers::pi * 1000.0 * t / fs + channels[c].otherPhase));
            }
    }
    struct Channel {
        double amplitude, phase, otherPhase;
    };
    double fs, toneHz, otherLevel;
    std::vector<Channel> channels;
};

TEST(FFTNotchFilter, CentresItsKernelOnTheTone)
{
    struct Case {
        double fs, toneHz;
        int n, kernelBins;
        std::int64_t nearestBin, firstBin;
    };
    // c = 170.67 (8 kHz at 48 kHz, F = 1024) and 341.33 (16 kHz): the span reaches as far
    // below the tone as above it, whichever side of the nearest bin the tone lies.
    for (const Case& c : {Case{48000, 8000, 192, 4, 171, 169}, Case{48000, 8000, 192, 24, 171, 159},
                          Case{48000, 16000, 192, 4, 341, 340}, Case{48000, 16000, 192, 24, 341, 330},
                          Case{44100, 16000, 176, 24, 186, 174}}) {
        SCOPED_TRACE(::testing::Message() << c.toneHz << " Hz at " << c.fs << " Hz, K = " << c.kernelBins);
        // Worked numbers: 8000 × 1024 / 48000 = 170.67, nearest bin 171; K = 24 from 159 puts
        // 159..170 below c and 171..182 above, twelve each, and K = 4 from 169 gives 169, 170
        // below and 171, 172 above. At 16 kHz, c = 341.33 and K = 4 from 340 gives 340, 341 below
        // and 342, 343 above.
        AnalysedStream stream(c.fs, c.n, 2, std::make_unique<FFTNotchFilter>(c.toneHz, 0.1f, c.kernelBins));
        const auto* s = stream.notch->notchState();
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->active);
        EXPECT_EQ(s->nearestBin, c.nearestBin);
        EXPECT_EQ(s->firstBin, c.firstBin);
        // The kernel is normalised so its entry at the nearest bin is exactly 1 + 0i, the
        // reference every other entry is a ratio to.
        EXPECT_EQ(s->kernel[static_cast<std::size_t>(c.nearestBin - c.firstBin)], std::complex<float>(1.0f, 0.0f));
    }
    AnalysedStream stream(48000, 192, 2, std::make_unique<FFTNotchFilter>(8000.0, 0.1f, 24));
    EXPECT_EQ(stream.notch->notchState()->fftSize, 1024);
    // 25 matches 0.1 s × 48000 / 192, the number of 192-sample hops in the averaging time.
    EXPECT_EQ(stream.notch->notchState()->maxFrames, 25);
}

// The kernel is what the analysis makes of the tone: the ratio of every kernel bin to the
// nearest bin in a frame of the real analysis of a steady tone (whose mirror image at −c
// leaks in far below the tolerance).
TEST(FFTNotchFilter, ItsKernelIsTheToneAsTheAnalysisWindowsIt)
{
    struct Case {
        double fs, toneHz;
        int n;
    };
    for (const Case& c : {Case{48000, 8000, 192}, Case{48000, 16000, 192}, Case{44100, 16000, 176},
                          Case{96000, 8000, 64}, Case{44100, 8000, 512}}) {
        SCOPED_TRACE(::testing::Message() << c.toneHz << " Hz at " << c.fs << " Hz, n = " << c.n);
        std::mt19937 rng(2);
        // One channel and no far tone, so only the tone and its mirror reach the bins being
        // compared.
        const ToneSignal tone(c.fs, c.toneHz, 1, rng, 0.0);
        AnalysedStream plain(c.fs, c.n, 1);
        // This stream is never fed; it only supplies the kernel built for the same rate and block
        // size.
        AnalysedStream forKernel(c.fs, c.n, 1, std::make_unique<FFTNotchFilter>(c.toneHz, 0.1f, 24));
        const auto* s = forKernel.notch->notchState();
        std::vector<float> block(static_cast<std::size_t>(c.n));
        for (std::size_t b = 0; b < 3; ++b) {
            tone.fill(block, b * static_cast<std::size_t>(c.n), static_cast<std::size_t>(c.n));
            plain.push(block, static_cast<std::size_t>(c.n));
        }
        const auto& frame = plain.collector.frames.back();
        const auto kc = static_cast<std::size_t>(s->nearestBin);
        // Dividing every bin by the nearest bin's value cancels the tone's random amplitude and
        // phase, leaving only the shape the window gives it.
        const std::complex<double> unit(frame.real(0, kc), frame.imag(0, kc));
        for (std::size_t j = 0; j < 24; ++j) {
            const std::size_t k = static_cast<std::size_t>(s->firstBin) + j;
            const std::complex<double> seen = std::complex<double>(frame.real(0, k), frame.imag(0, k)) / unit;
            const std::complex<double> predicted(s->kernel[j]);
            EXPECT_LT(std::abs(seen - predicted), 2e-4) << "bin " << k << ": " << seen << " vs " << predicted;
        }
    }
}

TEST(FFTNotchFilter, ASteadyToneIsEstimatedAndRemovedFromItsBinAndNothingElseChanges)
{
    const auto seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr double fs = 48000;
    constexpr int n = 192;
    // The far tone at 1000 Hz falls near bin 1000 × 1024 / 48000 = 21.3, far below the span
    // starting at 159, so it must come through unchanged.
    const ToneSignal tone(fs, 8000.0, capsules, rng);
    AnalysedStream plain(fs, n, capsules);
    AnalysedStream notched(fs, n, capsules, std::make_unique<FFTNotchFilter>(8000.0, 0.1f, 24));
    std::vector<float> block(n * capsules);
    constexpr std::size_t blocks = 80;  // past the 25 frames of the estimate: the leaky phase too
    for (std::size_t b = 0; b < blocks; ++b) {
        tone.fill(block, b * n, n);
        plain.push(block, n);
        notched.push(block, n);
    }
    const auto* s = notched.notch->notchState();
    EXPECT_EQ(s->frames, 25);
    const auto kc = static_cast<std::size_t>(s->nearestBin), k0 = static_cast<std::size_t>(s->firstBin);
    double worst = 0.0;
    // The collector holds one frame per pushed block, so index f lines up in both streams.
    for (std::size_t f = 0; f < blocks; ++f) {
        const auto& before = plain.collector.frames[f];
        const auto& after = notched.collector.frames[f];
        for (std::size_t c = 0; c < capsules; ++c) {
            for (std::size_t k = 0; k < before.bins; ++k) {
                // Frame 0 gets no exemption and must pass whole; from frame 1 on only the 24 bins
                // k0..k0+23 may differ, and every other bin must be bit-identical, not merely
                // close.
                if (f > 0 && k >= k0 && k < k0 + 24) continue;
                ASSERT_EQ(after.real(c, k), before.real(c, k)) << "frame " << f << " channel " << c << " bin " << k;
                ASSERT_EQ(after.imag(c, k), before.imag(c, k)) << "frame " << f << " channel " << c << " bin " << k;
            }
            // Frames are learned one frame late, the estimate starts again once the first
            // frequency measurement (from the first two frames) sets the rotator's frequency, and
            // it takes two learned frames to tell a tone from noise.
            if (f <= 4) continue;
            const double residual = std::abs(std::complex<double>(after.real(c, kc), after.imag(c, kc)));
            const double tonal = std::abs(std::complex<double>(before.real(c, kc), before.imag(c, kc)));
            // Measured against the plain stream's own tone bin, so each channel's random amplitude
            // cancels out of the ratio.
            worst = std::max(worst, residual / tonal);
        }
    }
    std::cout << "[          ] tone bin left after the notch, worst frame and channel: " << worst << " of the tone\n";
    // The worst ratio is taken over frames 5..79 and all 84 channels; 1e-3 is 60 dB below the
    // tone.
    EXPECT_LT(worst, 1e-3);
}

// spectral source → notch → spectrum collector, for frames made by hand.
struct NotchAlone {
    // The kernel spans 4 bins at 8 kHz; averagingSeconds can be changed for the test of a zero
    // rate and a very short averaging time.
    NotchAlone(double fs, int nch, float averagingSeconds = 0.1f) : notch(8000.0, averagingSeconds, 4)
    {
        source.setFs(fs, nullptr);
        // A 1024-point frame with a 192-sample hop, as the analysed streams use at 48 kHz, so
        // frames carry 513 bins and the tone sits near bin 171.
        source.setFFTSize(1024, 192, nullptr);
        source.setNch(nch, nullptr);
        tavrin::connect(source, notch);
        tavrin::connect(notch, collector);
        source.prepare(nullptr);
    }
    void randomFrame(std::mt19937& rng)
    {
        std::normal_distribution<float> g;
        // Fills the whole spectral buffer with unit Gaussian values: a frame with no steady tone,
        // fresh on every call.
        for (auto& v : source.buffer) v = g(rng);
    }
    tavrin::AudioSource source;
    FFTNotchFilter notch;
    SpectrumCollector collector;
};

TEST(FFTNotchFilter, FramesWithPositionZeroPassUntouchedAndKeepTheRotator)
{
    std::mt19937 rng(7);
    NotchAlone alone(48000, 3);
    alone.randomFrame(rng);
    const std::vector<float> before = alone.source.buffer;
    alone.source.pushSpectrum(0);
    // The frame is checked in the source's own buffer, so equality means the notch changed no
    // value.
    EXPECT_EQ(alone.source.buffer, before);
    EXPECT_EQ(alone.collector.frames.back().position, 0);
    EXPECT_EQ(alone.notch.notchState()->rotator, std::complex<double>(1.0, 0.0));
    EXPECT_EQ(alone.notch.notchState()->frames, 0);
    alone.source.pushSpectrum(191);  // 192 samples turn an 8 kHz tone at 48 kHz by whole turns
    EXPECT_NE(alone.notch.notchState()->rotator, std::complex<double>(1.0, 0.0));
    alone.source.pushSpectrum(191);  // the frame before is learned from now; one frame shows no tone yet
    // The same noise frame has now gone through three times and one frame has been learned, yet
    // nothing is corrected.
    EXPECT_EQ(alone.source.buffer, before);
    EXPECT_EQ(alone.notch.notchState()->frames, 1);
}

// One block of the stream, the tone scaled: a loud block enters two frames.
struct ScaledTone {
    // Holds references, so both streams and the tone must outlive it; the block is sized n ×
    // channel count.
    ScaledTone(AnalysedStream& plain, AnalysedStream& notched, const ToneSignal& tone, int n)
        : plain(plain), notched(notched), tone(tone), n(static_cast<std::size_t>(n)),
          block(this->n * tone.channels.size())
    {
    }
    void push(float scale)
    {
        // The tone is filled at the running offset before scaling, so a change of level never
        // breaks the tone's phase.
        tone.fill(block, at, n);
        for (auto& v : block) v *= scale;
        plain.push(block, n);
        notched.push(block, n);
        at += n;
    }
    AnalysedStream& plain;
    AnalysedStream& notched;
    const ToneSignal& tone;
    std::size_t n, at = 0;
    std::vector<float> block;
};

TEST(FFTNotchFilter, TransientsAndTheirNeighbouringFramesAreCorrectedButKeptOutOfTheEstimate)
{
    const auto seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr double fs = 48000;
    constexpr int n = 192;
    constexpr std::size_t nch = 4;
    const ToneSignal tone(fs, 8000.0, nch, rng);
    AnalysedStream plain(fs, n, nch);
    AnalysedStream notched(fs, n, nch, std::make_unique<FFTNotchFilter>(8000.0, 0.1f, 24));
    const auto* s = notched.notch->notchState();
    ScaledTone stream(plain, notched, tone, n);
    // A loud block makes the two frames that hold it fail the gate; they, the frame before and
    // the frame after them stay out of the estimate (a frame is learned one frame late, once
    // its successor passed too), while the estimate builds up as well as once it is full.
    // Steady blocks 10 % louder show when frames are learned from again.
    auto burstStaysOut = [&](const char* phase) -> std::size_t {
        SCOPED_TRACE(phase);
        // Copied by value so the later comparisons see the estimate as it was before the burst.
        const FFTNotchFilter::SplitComplex estimate = s->estimate;
        const std::int32_t frames = s->frames;
        stream.push(30.0f);
        // Index of the frame the loud block produced, returned so the caller can check that frame
        // was still corrected.
        const std::size_t burst = notched.collector.frames.size() - 1;
        // After each of the three following blocks, estimate.re and the frame count must be
        // exactly as before the burst; the fourth block is the first allowed to change them.
        for (int b = 0; b < 3; ++b) {
            stream.push(1.1f);
            EXPECT_EQ(s->estimate.re, estimate.re) << "block " << b << " after the burst";
            EXPECT_EQ(s->frames, frames);
        }
        stream.push(1.1f);
        EXPECT_NE(s->estimate.re, estimate.re);
        return burst;
    };
    for (int b = 0; b < 10; ++b) stream.push(1.0f);
    // Ten blocks leave the count below the 25-frame maximum, so the first burst lands while the
    // estimate is still growing.
    ASSERT_LT(s->frames, s->maxFrames);
    burstStaysOut("while the estimate builds up");
    for (int b = 0; b < 40; ++b) stream.push(1.0f);
    // 10 + 5 + 40 = 55 blocks in, since each burst phase pushes one loud and four louder blocks,
    // the count must have reached maxFrames.
    ASSERT_EQ(s->frames, s->maxFrames);
    const std::size_t burst = burstStaysOut("once it is full");
    // The frames that held the burst were still corrected with the estimate.
    const auto& corrected = notched.collector.frames[burst];
    const auto& original = plain.collector.frames[burst];
    // Bin 171 is the tone's nearest bin and must differ; bin 100 lies outside 159..182 and must be
    // untouched.
    EXPECT_NE(corrected.real(0, 171), original.real(0, 171));
    EXPECT_EQ(corrected.real(0, 100), original.real(0, 100));
}

TEST(FFTNotchFilter, ALastingRiseOfTheToneIsLearnedAfterTheAveragingTime)
{
    const auto seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr double fs = 48000;
    constexpr int n = 192;
    constexpr std::size_t nch = 4;
    const ToneSignal tone(fs, 8000.0, nch, rng, 0.0);
    AnalysedStream plain(fs, n, nch);
    AnalysedStream notched(fs, n, nch, std::make_unique<FFTNotchFilter>(8000.0, 0.1f, 24));
    ScaledTone stream(plain, notched, tone, n);
    // Five hundred block-lengths of quiet tone is 50 × 192 / 48000 = 0.2 s, twice the averaging
    // time, so the estimate settles on the low level first.
    for (int b = 0; b < 50; ++b) stream.push(0.1f);  // a quiet start: the estimate learns that level
    for (int b = 0; b < 100; ++b) stream.push(1.0f);  // 20 dB up for 0.4 s, far above the gate
    const auto& after = notched.collector.frames.back();
    const auto& before = plain.collector.frames.back();
    for (std::size_t c = 0; c < nch; ++c) {
        const double residual = std::abs(std::complex<double>(after.real(c, 171), after.imag(c, 171)));
        const double tonal = std::abs(std::complex<double>(before.real(c, 171), before.imag(c, 171)));
        // Only the last frame is checked; the residual must be 60 dB below that channel's tone.
        EXPECT_LT(residual, 1e-3 * tonal) << "channel " << c;
    }
}

TEST(FFTNotchFilter, ALoudStartIsForgottenOnceTheToneIsAlone)
{
    const auto seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr double fs = 48000;
    constexpr int n = 192;
    constexpr std::size_t nch = 4;
    const ToneSignal tone(fs, 8000.0, nch, rng, 0.0);
    AnalysedStream plain(fs, n, nch);
    AnalysedStream notched(fs, n, nch, std::make_unique<FFTNotchFilter>(8000.0, 0.1f, 24));
    // Standard deviation 30, against tone amplitudes of at most 1.
    std::normal_distribution<float> noise(0.0f, 30.0f);
    std::vector<float> block(n * nch);
    // The 85 clean blocks after the noise last 85 × 192 / 48000 = 0.34 s, over three averaging
    // times.
    for (std::size_t b = 0; b < 100; ++b) {
        tone.fill(block, b * n, n);
        if (b < 15)  // 60 ms of noise 30 dB above the tone: the estimate's first level
            for (auto& v : block) v += noise(rng);
        plain.push(block, n);
        notched.push(block, n);
    }
    const auto& after = notched.collector.frames.back();
    const auto& before = plain.collector.frames.back();
    for (std::size_t c = 0; c < nch; ++c) {
        const double residual = std::abs(std::complex<double>(after.real(c, 171), after.imag(c, 171)));
        const double tonal = std::abs(std::complex<double>(before.real(c, 171), before.imag(c, 171)));
        EXPECT_LT(residual, 1e-3 * tonal) << "channel " << c;
    }
}

TEST(FFTNotchFilter, ToneBinsOutsideTheFrameLeaveEveryFrameUntouched)
{
    struct Case {
        const char* name;
        double fs, toneHz;
        bool active;
    };
    for (const Case& c : {Case{"16 kHz at 32 kHz sits on the Nyquist bin", 32000, 16000, false},
                          Case{"16 kHz at 22.05 kHz lies above it", 22050, 16000, false},
                          Case{"8 kHz at 22.05 kHz", 22050, 8000, true}}) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(11);
        constexpr int n = 64;
        constexpr std::size_t nch = 3;
        const ToneSignal tone(c.fs, c.toneHz, nch, rng);
        AnalysedStream plain(c.fs, n, nch);
        AnalysedStream notched(c.fs, n, nch, std::make_unique<FFTNotchFilter>(c.toneHz, 0.1f, 4));
        // Active is false when the tone is on or above Nyquist: 16 kHz is exactly Nyquist at 32
        // kHz and lies above 11.025 kHz at 22.05 kHz.
        EXPECT_EQ(notched.notch->notchState()->active, c.active);
        std::vector<float> block(n * nch);
        for (std::size_t b = 0; b < 20; ++b) {
            tone.fill(block, b * n, n);
            plain.push(block, n);
            notched.push(block, n);
        }
        // firstBin is read in every case but is used only when the notch is active.
        const auto k0 = static_cast<std::size_t>(notched.notch->notchState()->firstBin);
        for (std::size_t f = 0; f < 20; ++f)
            for (std::size_t ch = 0; ch < nch; ++ch)
                for (std::size_t k = 0; k < plain.collector.frames[f].bins; ++k) {
                    if (c.active && f > 0 && k >= k0 && k < k0 + 4) continue;
                    ASSERT_EQ(notched.collector.frames[f].real(ch, k), plain.collector.frames[f].real(ch, k));
                    ASSERT_EQ(notched.collector.frames[f].imag(ch, k), plain.collector.frames[f].imag(ch, k));
                }
    }
}

TEST(FFTNotchFilter, ARateOfZeroOrAnAveragingShorterThanAHopCorrectsNothing)
{
    std::mt19937 rng(3);
    // 0.001 s is shorter than one 192-sample hop at 48 kHz, which lasts 4 ms.
    for (const auto& [fs, seconds] : {std::pair{0.0, 0.1f}, std::pair{48000.0, 0.001f}}) {
        NotchAlone alone(fs, 2, seconds);
        for (int f = 0; f < 5; ++f) {
            alone.randomFrame(rng);
            const std::vector<float> before = alone.source.buffer;
            alone.source.pushSpectrum(192);
            EXPECT_EQ(alone.source.buffer, before) << fs << " Hz, " << seconds << " s";
        }
    }
}

TEST(FFTNotchFilter, OnlyThePreparedChannelsAreProcessed)
{
    std::mt19937 rng(5);
    NotchAlone alone(48000, 2);
    std::normal_distribution<float> g;
    // Three channels of 513 bins, one more channel than the notch was prepared for.
    std::vector<float> re(3 * 513), im(3 * 513);
    for (auto& v : re) v = g(rng);
    for (auto& v : im) v = g(rng);
    const std::vector<float> before = re, beforeIm = im;
    // The same frame again and again, 192 samples apart: a steady 8 kHz tone (whole turns).
    for (int frame = 0; frame < 6; ++frame) {
        // Reset before every call, so the final checks see only the last call's output.
        re = before;
        im = beforeIm;
        // Shape {3, 513} with strides {513, 1} keeps each channel's bins contiguous, so channel
        // c's bin k is at c × 513 + k.
        alone.notch.in.FFTAudio({re.data(), im.data(), {3, 513}, {513, 1}}, 192, nullptr);
    }
    EXPECT_NE(re[171], before[171]);
    EXPECT_NE(re[513 + 171], before[513 + 171]);
    EXPECT_EQ(std::vector<float>(re.begin() + 2 * 513, re.end()), std::vector<float>(before.begin() + 2 * 513, before.end()));
    // One estimate entry per prepared channel, none for the extra one.
    EXPECT_EQ(alone.notch.notchState()->estimate.re.size(), 2u);
}

TEST(FFTNotchFilter, FramesAllocateNothing)
{
    // Setup, including prepare, happens outside the allocation check, so its allocations are not
    // counted.
    tavrin::AudioSource source;
    FFTNotchFilter notch(8000.0, 0.1f, 4);
    source.setFs(48000, nullptr);
    source.setFFTSize(1024, 192, nullptr);
    source.setNch(static_cast<int>(capsules), nullptr);
    tavrin::connect(source, notch);
    source.prepare(nullptr);
    std::mt19937 rng(9);
    std::normal_distribution<float> g;
    for (auto& v : source.buffer) v = g(rng);
    const std::vector<float> frame = source.buffer;
    // Steady frames, loud ones, quiet ones and silence: every path of the gate and the lock.
    EXPECT_NO_ALLOCATION({
        for (int f = 0; f < 200; ++f) {
            // For example, f = 10 is loud, f = 36 silent, f = 41 quiet (41 mod 53 > 40) and f = 5
            // at full level.
            const float scale = f % 37 == 36 ? 0.0f : f % 11 == 10 ? 30.0f : f % 53 > 40 ? 0.1f : 1.0f;
            for (std::size_t i = 0; i < frame.size(); ++i) source.buffer[i] = scale * frame[i];
            source.pushSpectrum(192);
        }
    });
    // A positive frame count shows learning took place inside the checked loop, so the learning
    // path was covered too.
    EXPECT_GT(notch.notchState()->frames, 0);
}

}  // namespace
