/*
 * Tests DeemphasisFilter and the RationalFilter it is passed as, each wired source → filter →
 * BlockCollector through Chain. Chain holds the filter by reference and can rerun setUp to change
 * rate, block length and channel count. The response is checked against an analytic z-domain
 * transfer function and against a long double transposed direct form II cascade. Other cases
 * require identical output for any block partition and for one channel versus 36, and recovery
 * from NaN, infinities and huge samples. They also cover redesign with zeroed state on prepare,
 * pass-through without a rate, hand-written per-channel cascades, empty sections, pushes without
 * allocation, and the restart after silence set by silenceRestartSeconds.
 */
#include "dsp/DeemphasisFilter.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/BlockCollector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <complex>
#include <numbers>
#include <random>

namespace {

using tavrin::DeemphasisFilter;
using tavrin::test::BlockCollector;
using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;

// source → filter → collector, with the stream parameters set and the graph prepared.
struct Chain {
    // The filter is held by reference and must outlive the Chain; each test declares it first.
    Chain(tavrin::RationalFilter& filter, double fs, int blockFrames, int channels) : filter(filter)
    {
        tavrin::connect(source, filter);
        tavrin::connect(filter, sink);
        setUp(fs, blockFrames, channels);
    }
    // Sets fs, n and nch, prepares, then empties the collector, so every call starts a fresh
    // capture. It is called again on a used chain to change the rate.
    void setUp(double fs, int blockFrames, int channels)
    {
        source.setFs(fs, nullptr);
        source.setN(blockFrames, nullptr);
        source.setNch(channels, nullptr);
        source.prepare(nullptr);
        sink.clear();
    }
    // Pushes `signal` (interleaved, `channels` per frame) in blocks of the given sizes, cycling.
    void run(const std::vector<float>& signal, std::size_t channels, const std::vector<std::size_t>& sizes)
    {
        const std::size_t frames = signal.size() / channels;
        sink.reserveFrames(frames, channels, frames + 1);
        std::size_t f = 0;
        for (std::size_t k = 0; f < frames; ++k) {
            const std::size_t count = std::min(sizes[k % sizes.size()], frames - f);
            source.audio({const_cast<float*>(signal.data()) + f * channels, {count, channels}}, nullptr);
            f += count;
        }
    }
    tavrin::RationalFilter& filter;
    tavrin::AudioSource source;
    BlockCollector sink;
};

// frames must be at least 1, since x[0] is written.
std::vector<float> impulse(std::size_t frames)
{
    std::vector<float> x(frames, 0.0f);
    x[0] = 1.0f;
    return x;
}

// Evaluates the sum of x[t]·e^(−iωt) in double at one angular frequency, in radians per sample. ω
// = π gives an alternating-sign sum and ω = 0 the plain sum.
Complex dft(const std::vector<float>& x, double omega)
{
    Complex sum = 0.0;
    for (std::size_t t = 0; t < x.size(); ++t) sum += static_cast<double>(x[t]) * std::polar(1.0, -omega * static_cast<double>(t));
    return sum;
}

// The design written out from its s-plane prototype, net of the pole and zero at z = 1.
Complex analyticResponse(double fs, Complex z)
{
    // w is the 5 Hz corner in radians per sample. At 48 kHz, w ≈ 6.545e-4, and the real pole
    // e^(−w) ≈ 0.9993457, the value the coefficient check below reads with its sign flipped.
    const double w = 2.0 * pi * 5.0 / fs;
    const Complex half{-0.5, std::sqrt(3.0) / 2.0};
    const Complex p[3] = {std::exp(Complex{-w, 0.0}), std::exp(w * half), std::exp(w * std::conj(half))};
    const double q = std::exp(-2.0 * pi * 1000.0 / fs);
    auto unscaled = [&](Complex at) { return (at - 1.0) * (at - 1.0) * (at - q) / ((at - p[0]) * (at - p[1]) * (at - p[2])); };
    // Dividing by |H(−1)| fixes the gain at Nyquist to exactly 1, matching the check after the
    // loop.
    return unscaled(z) / std::abs(unscaled(-1.0));
}

TEST(DeemphasisFilter, ImpulseResponseMatchesTheAnalyticResponseAbove20Hz)
{
    for (double fs : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(fs);
        DeemphasisFilter filter(5.0f, 1000.0f);
        Chain chain(filter, fs, 512, 1);
        // 2^18 samples of impulse response, pushed in blocks cycling through 512, 37, 1 and 300
        // frames, must all come back.
        chain.run(impulse(1 << 18), 1, {512, 37, 1, 300});
        ASSERT_EQ(chain.sink.samples.size(), std::size_t{1} << 18);
        for (double hz : {20.0, 31.5, 100.0, 1000.0, 4000.0, 15000.0, fs / 2.0}) {
            const double omega = 2.0 * pi * hz / fs;
            // The truncated response is compared in dB at each test frequency, from 20 Hz up to
            // Nyquist.
            const double measuredDb = 20.0 * std::log10(std::abs(dft(chain.sink.samples, omega)));
            const double expectedDb = 20.0 * std::log10(std::abs(analyticResponse(fs, std::polar(1.0, omega))));
            EXPECT_NEAR(measuredDb, expectedDb, 0.01) << hz << " Hz";
        }
        EXPECT_NEAR(std::abs(dft(chain.sink.samples, pi)), 1.0, 1e-4) << "unity at Nyquist";
        EXPECT_NEAR(std::abs(dft(chain.sink.samples, 0.0)), 0.0, 1e-4) << "no DC";
    }
}

// Reference cascade in long double, coefficients from the analytic roots.
std::vector<long double> longDoubleReference(const std::vector<float>& x, double fs)
{
    const long double w = 2.0L * std::numbers::pi_v<long double> * 5.0L / static_cast<long double>(fs);
    const long double p1 = std::exp(-w);
    const long double r = std::exp(-0.5L * w);
    const long double theta = w * std::sqrt(3.0L) / 2.0L;
    const long double a1 = -2.0L * r * std::cos(theta);
    const long double a2 = r * r;
    const long double q = std::exp(-2.0L * std::numbers::pi_v<long double> * 1000.0L / static_cast<long double>(fs));
    // Unity at Nyquist: |H(−1)| = 4(1 + q) / ((1 + p1)(1 − a1 + a2)) before scaling.
    const long double g = (1.0L + p1) * (1.0L - a1 + a2) / (4.0L * (1.0L + q));
    std::vector<long double> y(x.size());
    long double s1 = 0, s2a = 0, s2b = 0;  // transposed direct form II states
    for (std::size_t n = 0; n < x.size(); ++n) {
        const long double u = x[n];
        const long double v = u + s1;  // (1 − z⁻¹) / (1 − p1·z⁻¹)
        s1 = -u + p1 * v;
        const long double b0 = g, b1 = -g * (1.0L + q), b2 = g * q;  // g(1 − z⁻¹)(1 − q·z⁻¹)
        const long double out = b0 * v + s2a;
        s2a = b1 * v - a1 * out + s2b;
        s2b = b2 * v - a2 * out;
        y[n] = out;
    }
    return y;
}

TEST(DeemphasisFilter, TwentySecondSineAt96kHzStaysWithinMinus90dBOfALongDoubleReference)
{
    const double fs = 96000.0;
    // 20 s at 96 kHz is 1,920,000 frames.
    const std::size_t frames = static_cast<std::size_t>(20.0 * fs);
    for (double hz : {20.0, 50.0, 300.0, 3000.0, 20000.0}) {
        SCOPED_TRACE(hz);
        std::vector<float> x(frames);
        for (std::size_t n = 0; n < frames; ++n) x[n] = static_cast<float>(0.5 * std::sin(2.0 * pi * hz * static_cast<double>(n) / fs));
        DeemphasisFilter filter(5.0f, 1000.0f);
        Chain chain(filter, fs, 384, 1);
        chain.run(x, 1, {384});
        const auto reference = longDoubleReference(x, fs);
        long double error = 0, power = 0;
        for (std::size_t n = frames / 10; n < frames; ++n) {  // past the 5 Hz high-pass transient
            const long double d = static_cast<long double>(chain.sink.samples[n]) - reference[n];
            error += d * d;
            power += reference[n] * reference[n];
        }
        // Error power over reference power, in dB; it must stay below −90 dB.
        const double errorDb = 10.0 * std::log10(static_cast<double>(error / power));
        EXPECT_LT(errorDb, -90.0);
        // Prints each frequency's figure even when the test passes.
        std::printf("%.0f Hz: error %.1f dB\n", hz, errorDb);
    }
}

TEST(DeemphasisFilter, BlockPartitionAndChannelCountDoNotChangeTheOutput)
{
    const std::size_t channels = 36;
    const std::size_t frames = 20000;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> x(frames * channels);
    for (float& v : x) v = noise(random);

    DeemphasisFilter whole(5.0f, 1000.0f);
    // The reference run sets n to the whole signal and pushes all 20000 frames as one block.
    Chain reference(whole, 48000.0, static_cast<int>(frames), static_cast<int>(channels));
    reference.run(x, channels, {frames});

    std::uniform_int_distribution<std::size_t> size(0, 257);
    std::vector<std::size_t> sizes(200);
    for (auto& s : sizes) s = size(random);
    // Random sizes from 0 to 257, at in.n 257, with a 1-frame push first. The output must equal
    // the one-block run bit for bit.
    sizes[0] = 1;
    DeemphasisFilter pieces(5.0f, 1000.0f);
    Chain cut(pieces, 48000.0, 257, static_cast<int>(channels));
    cut.run(x, channels, sizes);
    ASSERT_EQ(cut.sink.samples, reference.sink.samples);

    // Channels 0, 17 and 35, run alone with blocks of 101 and 3 frames, must match the same
    // channel of the 36-channel run exactly, so a channel's output does not depend on its
    // neighbours.
    for (std::size_t c : {std::size_t{0}, std::size_t{17}, channels - 1}) {
        std::vector<float> single(frames);
        for (std::size_t f = 0; f < frames; ++f) single[f] = x[f * channels + c];
        DeemphasisFilter mono(5.0f, 1000.0f);
        Chain one(mono, 48000.0, 101, 1);
        one.run(single, 1, {101, 3});
        for (std::size_t f = 0; f < frames; ++f) ASSERT_EQ(one.sink.samples[f], reference.sink.at(f, c, channels)) << c << "," << f;
    }
}

// A bad sample in one channel: once the input is clean again, that channel's output returns to
// the clean rendering within the filter's decay (the 5 Hz pole: about 135 dB per second), and
// the other channel is not touched at all.
TEST(DeemphasisFilter, ABadSampleInOneChannelLeavesNoLastingDamage)
{
    constexpr std::size_t channels = 2, frames = 48000, badFrame = 1000, blockFrames = 192;
    std::vector<float> clean(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            clean[f * channels + c] = static_cast<float>(0.3 * std::sin(2.0 * pi * (200.0 + 300.0 * c) * f / 48000.0));
    DeemphasisFilter cleanFilter(5.0f, 1000.0f);
    Chain reference(cleanFilter, 48000.0, blockFrames, channels);
    reference.run(clean, channels, {blockFrames});

    // NaN, both infinities and 1e37f, a finite but huge value, are each placed at frame 1000 of
    // channel 0.
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY, 1e37f}) {
        SCOPED_TRACE(bad);
        std::vector<float> x = clean;
        x[badFrame * channels] = bad;
        DeemphasisFilter filter(5.0f, 1000.0f);
        Chain chain(filter, 48000.0, blockFrames, channels);
        chain.run(x, channels, {blockFrames});
        double difference = 0.0, energy = 0.0;
        // Only the second half second is measured: there the damaged channel's difference energy
        // must be at least 60 dB below the clean output.
        for (std::size_t f = frames / 2; f < frames; ++f) {
            const double d = chain.sink.at(f, 0, channels) - reference.sink.at(f, 0, channels);
            difference += d * d;
            energy += static_cast<double>(reference.sink.at(f, 0, channels)) * reference.sink.at(f, 0, channels);
        }
        EXPECT_LT(10.0 * std::log10(difference / energy), -60.0) << "0.5 s after";
        // Channel 1 must match the clean run exactly at every frame, including frame 1000.
        for (std::size_t f = 0; f < frames; ++f)
            ASSERT_EQ(chain.sink.at(f, 1, channels), reference.sink.at(f, 1, channels)) << "frame " << f;
    }
}

TEST(DeemphasisFilter, PrepareRedesignsForTheNewRateAndRestartsFromSilence)
{
    DeemphasisFilter filter(5.0f, 1000.0f);
    // Before any prepare the filter holds no design.
    EXPECT_TRUE(filter.cascades.empty());
    Chain chain(filter, 48000.0, 64, 2);
    chain.run(std::vector<float>(128, 0.0f), 2, {64});
    // Zero input must come out as exact zeros.
    for (float v : chain.sink.samples) EXPECT_EQ(v, 0.0f);
    chain.run(std::vector<float>(128, 1.0f), 2, {64});
    ASSERT_EQ(filter.cascades.size(), 1u);
    // The first section's denominator[1] is −e^(−2π·5/fs): −0.999345715668 at 48 kHz.
    EXPECT_NEAR(filter.cascades[0][0].denominator[1], -0.999345715668, 1e-9);

    chain.setUp(44100.0, 64, 2);
    // After setUp at 44.1 kHz, the same coefficient is −e^(−2π·5/44100), and every state value is
    // zero.
    EXPECT_NEAR(filter.cascades[0][0].denominator[1], -0.999287874395, 1e-9);
    for (double s : filter.stateStorage) EXPECT_EQ(s, 0.0);
    DeemphasisFilter fresh(5.0f, 1000.0f);
    Chain freshChain(fresh, 44100.0, 64, 2);
    const std::vector<float> step(128, 1.0f);
    chain.run(step, 2, {64});
    freshChain.run(step, 2, {64});
    // A step through the redesigned filter must equal the same step through a filter that was
    // never used, so no state carries over.
    EXPECT_EQ(chain.sink.samples, freshChain.sink.samples);
}

TEST(DeemphasisFilter, PushesNothingBeforePrepareAndPassesThroughWithoutARate)
{
    DeemphasisFilter filter(5.0f, 1000.0f);
    tavrin::AudioSource source;
    BlockCollector sink;
    tavrin::connect(source, filter);
    tavrin::connect(filter, sink);
    std::vector<float> x{0.25f, -0.5f, 0.75f};
    source.audio({x.data(), {3, 1}}, nullptr);
    EXPECT_TRUE(sink.blockFrames.empty());

    source.setN(3, nullptr);
    source.setNch(1, nullptr);
    source.prepare(nullptr);  // fs still 0: no design possible
    source.audio({x.data(), {3, 1}}, nullptr);
    // With no rate, the samples pass through unchanged.
    EXPECT_EQ(sink.samples, x);
}

TEST(RationalFilter, CutsBlocksLongerThanTheOutputBlockAndRunsPerChannelCascades)
{
    tavrin::RationalFilter filter;
    // Channel 0: y = 2x (a biquad); channel 1: one pole at 0.5 (a shorter section);
    // channel 2: no sections (passes through).
    filter.cascades = {{{{1.0, 0.0, 0.0}, {2.0, 0.0, 0.0}}}, {{{1.0, -0.5}, {1.0}}}, {}};
    Chain chain(filter, 48000.0, 4, 3);
    std::vector<float> x(6 * 3, 0.0f);
    for (std::size_t f = 0; f < 6; ++f)
        for (std::size_t c = 0; c < 3; ++c) x[f * 3 + c] = f == 0 ? 1.0f : 0.0f;
    chain.source.audio({x.data(), {6, 3}}, nullptr);
    // A 6-frame push at out.n 4 produces a single 4-frame block.
    ASSERT_EQ(chain.sink.blockFrames, std::vector<std::size_t>{4}) << "cut to out.n frames";
    // Channel 1's impulse response halves each frame: 1, 0.5, 0.25, 0.125.
    const float expected[4][3] = {{2.0f, 1.0f, 1.0f}, {0.0f, 0.5f, 0.0f}, {0.0f, 0.25f, 0.0f}, {0.0f, 0.125f, 0.0f}};
    for (std::size_t f = 0; f < 4; ++f)
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(chain.sink.at(f, c, 3), expected[f][c]) << f << "," << c;
}

TEST(RationalFilter, ASectionWithoutAnyCoefficientsPassesItsInputOn)
{
    // none has empty coefficient lists on both sides.
    const tavrin::Fraction none{};
    const tavrin::Fraction doubling{{1.0}, {2.0}};
    struct Case {
        const char* name;
        std::vector<std::vector<tavrin::Fraction>> cascades;
        float gain;  // of the whole cascade, every channel
    };
    // A gain of 0 marks the per-channel case, where channel 0 passes at 1 and channel 1 doubles.
    const Case cases[] = {
        {"alone (no state at all)", {{none}}, 1.0f},
        {"before and after a real section", {{none, doubling, none}}, 2.0f},
        {"in per-channel cascades", {{none}, {doubling, none}}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrin::RationalFilter filter;
        filter.cascades = c.cascades;
        Chain chain(filter, 48000.0, 5, 2);
        const std::vector<float> x{0.5f, -1.0f, 0.25f, 2.0f, -0.75f, 1.5f};
        chain.run(x, 2, {3, 1});
        ASSERT_EQ(chain.sink.samples.size(), x.size());
        for (std::size_t f = 0; f < 3; ++f)
            for (std::size_t ch = 0; ch < 2; ++ch) {
                const float gain = c.gain != 0.0f ? c.gain : (ch == 0 ? 1.0f : 2.0f);
                EXPECT_EQ(chain.sink.at(f, ch, 2), gain * x[f * 2 + ch]) << f << "," << ch;
            }
    }
}

TEST(DeemphasisFilter, FiltersWithoutAllocating)
{
    DeemphasisFilter filter(5.0f, 1000.0f);
    // 36 channels at in.n 192, with the collector reserved ahead. Both a full push and a 17-frame
    // push must run without allocating.
    Chain chain(filter, 48000.0, 192, 36);
    std::vector<float> x(192 * 36, 0.1f);
    chain.sink.reserveFrames(192 * 2, 36, 4);
    EXPECT_NO_ALLOCATION(chain.source.audio({x.data(), {192, 36}}, nullptr));
    EXPECT_NO_ALLOCATION(chain.source.audio({x.data(), {17, 36}}, nullptr));
}

// A stream that stops (digital silence) and resumes elsewhere: with the restart, the output from
// the resumption on is the response of a filter at rest to the resumed stream, and the silence
// fades out to exact zeros. Without it the old state's slow decay rides on the resumed signal
// (at 300 Hz the held state is about as large as the signal, and it decays over tens of milliseconds).
TEST(DeemphasisFilter, ASilenceRestartStartsAResumedStreamFromRest)
{
    constexpr double fs = 48000.0;
    constexpr std::size_t channels = 4;
    // 0.002 s at 48 kHz is 96 frames, the silence length at which the restart applies.
    const std::size_t restartFrames = static_cast<std::size_t>(0.002 * fs);
    const auto sine = [](std::size_t frames, double phase) {
        std::vector<float> x(frames * channels);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < channels; ++c)
                x[f * channels + c] = static_cast<float>(0.1 * std::sin(2.0 * pi * 300.0 * static_cast<double>(f) / fs + phase + static_cast<double>(c)));
        return x;
    };
    const std::vector<float> before = sine(24000, 0.0), after = sine(9600, 2.0);
    const std::vector<std::size_t> sizes{64, 37, 100};
    DeemphasisFilter fresh(5.0f, 1000.0f);
    // The reference is a filter at rest fed only the resumed sine, with the same block sizes.
    Chain reference(fresh, fs, 128, static_cast<int>(channels));
    reference.run(after, channels, sizes);

    // Gaps of 20 frames, exactly 96 and 1000 are each run with and without the restart.
    for (const std::size_t gap : {std::size_t{20}, restartFrames, std::size_t{1000}}) {
        for (const bool restarting : {true, false}) {
            SCOPED_TRACE(testing::Message() << "gap " << gap << (restarting ? ", restarting" : ", not restarting"));
            DeemphasisFilter filter(5.0f, 1000.0f);
            if (restarting) filter.silenceRestartSeconds = 0.002;
            Chain chain(filter, fs, 128, static_cast<int>(channels));
            std::vector<float> stream = before;
            stream.resize(stream.size() + gap * channels, 0.0f);
            stream.insert(stream.end(), after.begin(), after.end());
            chain.run(stream, channels, sizes);

            // The resumed stream starts at frame 24000 + gap.
            const std::size_t resumed = before.size() / channels + gap;
            double deviation = 0.0, peak = 0.0;
            for (std::size_t f = 0; f < after.size() / channels; ++f)
                for (std::size_t c = 0; c < channels; ++c) {
                    deviation = std::max(deviation, double(std::abs(chain.sink.at(resumed + f, c) - reference.sink.at(f, c))));
                    peak = std::max(peak, double(std::abs(reference.sink.at(f, c))));
                }
            if (!restarting) {
                // Without the restart, the deviation must exceed 10% of the peak, so the test can
                // tell the two cases apart.
                EXPECT_GT(deviation, 0.1 * peak) << "the fixture shows the old state";
                continue;
            }
            // With the restart, every resumed sample must lie within 1e-6 of the peak of the
            // at-rest response.
            EXPECT_LT(deviation, 1e-6 * peak);
            const std::size_t silent = before.size() / channels;
            for (std::size_t f = silent + 1; f < resumed; ++f)
                for (std::size_t c = 0; c < channels; ++c) {
                    const float y = chain.sink.at(f, c), previous = chain.sink.at(f - 1, c);
                    // Inside the gap the magnitude may not grow by more than 1e-3 of the peak from
                    // one frame to the next.
                    ASSERT_LE(std::abs(y), std::abs(previous) + 1e-3f * static_cast<float>(peak)) << "fading, frame " << f;
                    // From 96 frames into the silence the output must be exactly zero. For a
                    // 1000-frame gap that covers frames 24096 to 24999; for 20 frames it is never
                    // reached.
                    if (f >= silent + restartFrames) {
                        ASSERT_EQ(y, 0.0f) << "frame " << f;
                    }
                }
        }
    }
}

// A live signal that touches zero on every channel for a frame or two is no gap: the output is
// the same as without the restart, sample for sample.
TEST(DeemphasisFilter, AStrayFrameOfZerosIsNoGap)
{
    std::vector<float> x(48000);
    // Two zero frames in every seven, far shorter than the 96-frame restart length.
    for (std::size_t f = 0; f < x.size(); ++f) x[f] = f % 7 < 2 ? 0.0f : 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(f)));
    DeemphasisFilter plain(5.0f, 1000.0f), restarting(5.0f, 1000.0f);
    restarting.silenceRestartSeconds = 0.002;
    Chain a(plain, 48000.0, 256, 1), b(restarting, 48000.0, 256, 1);
    a.run(x, 1, {256, 31});
    b.run(x, 1, {256, 31});
    // The filter with the restart and the one without must produce identical output.
    EXPECT_EQ(a.sink.samples, b.sink.samples);
}

}  // namespace
