/*
 * Tests the overlap-add pair: a Hann-windowed analysis stage turns audio blocks into spectral
 * frames, and a Tukey-tapered synthesis stage turns them back, either directly or through an
 * Oversample node. SpectralChain links source, analysis, the optional oversampler, synthesis and a
 * BlockCollector, then prepares the graph from the source, so each test starts from prepared
 * sizes. Its push method hands one interleaved block to the source. The tests cover the FFT length
 * chosen from block length, rate and margin, the reported latency, the windows, reconstruction
 * after a constant delay, how empty or malformed frames are handled, and that running allocates
 * nothing.
 */
#include "dsp/OverlapAddInHann.h"
#include "dsp/OverlapAddOutTukey.h"
#include "dsp/Oversample.h"
#include "graph/ParPool.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/BlockCollector.h"
#include "support/SpyNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>

using tavrin::OverlapAddInHann;
using tavrin::OverlapAddOutTukey;
using tavrin::test::BlockCollector;
using tavrin::test::SpyNode;

namespace {

// Margin in seconds, shared by the length table and by every chain built in this file.
constexpr float chainMargin = 0.003f;

// Each row fits the smallest power of two that is at least 2n plus the margin in samples, rounded
// up. At 48 kHz, n = 192 needs 384 + 145 = 529 samples and gets 1024, while n = 128 needs 401
// samples and gets 512. The last two checks use no rate and no margin: n = 0 gives 0 and n = 1
// gives 2.
TEST(OverlapAddInHann, FFTLengthFollowsTheMarginAndBlockLengthTable)
{
    struct Case {
        double fs;
        int n, expected;
    };
    // The 184 row sits on the edge: 368 + 145 = 513 just passes 512, so the expected length is
    // 1024 rather than 512.
    const Case table[] = {
        {44100, 32, 256},   {44100, 64, 512},   {44100, 128, 512},  {44100, 192, 1024}, {44100, 256, 1024},
        {44100, 512, 2048}, {44100, 1024, 4096}, {48000, 32, 256},  {48000, 64, 512},   {48000, 128, 512},
        {48000, 192, 1024}, {48000, 256, 1024}, {48000, 512, 2048}, {48000, 1024, 4096}, {88200, 32, 512},
        {88200, 64, 512},   {88200, 128, 1024}, {88200, 192, 1024}, {88200, 256, 1024}, {88200, 512, 2048},
        {88200, 1024, 4096}, {96000, 32, 512},  {96000, 64, 512},   {96000, 128, 1024}, {96000, 192, 1024},
        {96000, 256, 1024}, {96000, 512, 2048}, {96000, 1024, 4096},
        // 0.003f widened to double is just above 0.003: 145 margin samples at 48 kHz, not 144.
        {48000, 184, 1024},
    };
    for (const Case& c : table)
        EXPECT_EQ(OverlapAddInHann::fftLength(c.n, c.fs, chainMargin), c.expected) << c.fs << " Hz, n = " << c.n;
    EXPECT_EQ(OverlapAddInHann::fftLength(0, 0.0, 0.0f), 0);
    EXPECT_EQ(OverlapAddInHann::fftLength(1, 0.0, 0.0f), 2);
}

// source → analysis → [oversample] → synthesis → collector, all prepared.
struct SpectralChain {
    // With factor 0 the oversampler is left out and analysis links straight to synthesis. The pool
    // is passed to both stages and may be null.
    SpectralChain(double fs, int n, int nch, float margin = chainMargin, int factor = 0,
                  tavrin::ParPool* pool = nullptr)
        : analysis(pool, margin), synthesis(pool)
    {
        source.setFs(fs, nullptr);
        source.setN(n, nullptr);
        source.setNch(nch, nullptr);
        tavrin::connect(source, analysis);
        if (factor > 0) {
            oversample = std::make_unique<tavrin::Oversample>();
            oversample->factor = factor;
            tavrin::connect(analysis, *oversample);
            tavrin::connect(*oversample, synthesis);
        } else {
            tavrin::connect(analysis, synthesis);
        }
        tavrin::connect(synthesis, collector);
        source.prepare(nullptr);
    }
    void push(const float* data, std::size_t frames)
    {
        // The block view takes a mutable pointer, hence the const_cast; the data is laid out as
        // frames rows of source.nch interleaved channels.
        source.audio({const_cast<float*>(data), {frames, static_cast<std::size_t>(source.nch)}}, nullptr);
    }
    tavrin::AudioSource source;
    OverlapAddInHann analysis;
    // Null unless the constructor was given a positive factor.
    std::unique_ptr<tavrin::Oversample> oversample;
    OverlapAddOutTukey synthesis;
    BlockCollector collector;
};

// At 48 kHz with n = 192 the frame is F = 1024, and the whole latency of F/2 = 512 samples is
// reported by the analysis stage; the synthesis stage reports zero.
TEST(OverlapAddInHann, ReportsTheWholeAnalysisSynthesisDelay)
{
    SpectralChain chain(48000, 192, 2);
    EXPECT_EQ(chain.analysis.out.fftSize, 1024);
    EXPECT_EQ(chain.synthesis.in.fftSize, 1024);
    EXPECT_EQ(chain.synthesis.out.n, 192);
    EXPECT_DOUBLE_EQ(*chain.analysis.getLatency(), 512.0 / 48000.0);
    EXPECT_EQ(*chain.synthesis.getLatency(), 0.0);
}

// Each case sends a unit impulse at input sample 1000 through 40 blocks and finds the loudest
// output sample. The measured delay is F/2: at 48 kHz with n = 192, T = (1024 − 384)/2 = 320
// inside the frame, plus the one block by which the output trails the input, gives 512.
TEST(OverlapAddInHann, AnImpulseComesOutAfterTheReportedLatency)
{
    for (const auto& [fs, n] : {std::pair{48000.0, 192}, std::pair{44100.0, 64}, std::pair{96000.0, 512}}) {
        SpectralChain chain(fs, n, 1);
        const auto frames = static_cast<std::size_t>(n);
        std::vector<float> block(frames);
        constexpr std::size_t impulseAt = 1000;
        // Output block t leaves when input block t arrives: its frame k plays at t·n + k.
        std::size_t peakTime = 0;
        float peak = 0.0f;
        for (std::size_t t = 0; t < 40; ++t) {
            // Builds block t so that the single 1 lands where the absolute index t·n + k equals
            // the impulse position.
            for (std::size_t k = 0; k < frames; ++k) block[k] = (t * frames + k == impulseAt) ? 1.0f : 0.0f;
            const std::size_t before = chain.collector.frames();
            chain.push(block.data(), frames);
            // Scans only the frames added by this push, which number zero for the first push.
            for (std::size_t k = 0; k < chain.collector.blockFrames.back(); ++k)
                if (std::abs(chain.collector.at(before + k, 0)) > peak) {
                    peak = std::abs(chain.collector.at(before + k, 0));
                    peakTime = t * frames + k;
                }
        }
        EXPECT_NEAR(peak, 1.0f, 1e-5f);
        // The peak's distance from the impulse, in samples divided by fs, must equal the reported
        // latency exactly.
        EXPECT_DOUBLE_EQ(static_cast<double>(peakTime - impulseAt) / fs, *chain.analysis.getLatency()) << fs << ' ' << n;
    }
}

// After prepare, a new rate reaches the analysis output, but the FFT size stays at the 1024 fixed
// by prepare.
TEST(OverlapAddInHann, ANewRateWhilePreparedKeepsTheFFTSize)
{
    SpectralChain chain(48000, 192, 2);
    chain.source.setFs(96000, nullptr);
    EXPECT_EQ(chain.analysis.out.fs, 96000.0);
    EXPECT_EQ(chain.analysis.out.fftSize, 1024);
    chain.source.setN(0, nullptr);  // a length of 0 leaves the spectral parameters alone
    EXPECT_EQ(chain.analysis.out.n, 192);
    EXPECT_EQ(chain.analysis.out.fftSize, 1024);
}

// A SpyNode downstream exposes the position value of each FFTAudio message. Each frame carries the
// length of the block before it: 0 for the first block of 100 frames, then 100. A block of 0
// frames resends the last spectrum with position 0 and does not replace the remembered length, so
// the next frame still carries 150.
TEST(OverlapAddInHann, FramesCarryThePreviousBlockLengthAndAnEmptyBlockResendsTheLastFrame)
{
    tavrin::AudioSource source;
    OverlapAddInHann analysis(nullptr, chainMargin);
    SpyNode spy;
    source.setFs(48000, nullptr);
    source.setN(192, nullptr);
    source.setNch(3, nullptr);
    tavrin::connect(source, analysis);
    tavrin::connect(analysis, spy);
    source.prepare(nullptr);
    std::vector<float> x(192 * 3, 1.0f);
    analysis.in.audio({x.data(), {100, 3}}, nullptr);
    analysis.in.audio({x.data(), {150, 3}}, nullptr);
    const auto frames = spy.received("FFTAudio");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].value, 0.0);
    EXPECT_EQ(frames[1].value, 100.0);
    // Copy of the spectrum made from the 150-frame block, compared after the empty block.
    const std::vector<float> spectrum = analysis.out.buffer;
    analysis.in.audio({x.data(), {0, 3}}, nullptr);
    EXPECT_EQ(spy.received("FFTAudio").back().value, 0.0);
    EXPECT_EQ(analysis.out.buffer, spectrum);
    analysis.in.audio({x.data(), {10, 3}}, nullptr);
    EXPECT_EQ(spy.received("FFTAudio").back().value, 150.0) << "the empty block changed nothing";
}

// With inputs of ones, the two window halves that meet at each sample must add to exactly 0.5 for
// block lengths 1, 2, 7 and 192. The blocks start at t = (1024 − 384)/2 = 320 in the frame.
// halfWindow holds the rising weights for the last length m, so it equals the frame there. For m =
// 1 both halves are 0.25.
TEST(OverlapAddInHann, TheHalvesOfEverySampleSumToOneHalf)
{
    for (std::size_t m : {1u, 2u, 7u, 192u}) {
        SpectralChain chain(48000, 192, 1);
        const std::vector<float> ones(m, 1.0f);
        chain.push(ones.data(), m);
        chain.push(ones.data(), m);  // the frame now holds block 0 rising, block 1 falling
        const auto& a = chain.analysis;
        const std::size_t t = (1024 - 2 * 192) / 2;
        for (std::size_t k = 0; k < m; ++k) {
            // EXPECT_EQ here demands exact float equality, not a tolerance.
            EXPECT_EQ(a.frameBuffer(0, t + k) + a.frameBuffer(0, t + m + k), 0.5f) << "m = " << m << ", k = " << k;
            EXPECT_EQ(a.halfWindow.data[k], a.frameBuffer(0, t + k));
        }
        if (m == 1) {
            EXPECT_EQ(a.halfWindow.data[0], 0.25f);
        }
    }
}

// With F = 1024 and n = 192 the taper has 1024 − 384 = 640 points. The frame rises from 0 at
// sample 0 to 1 at sample 320, stays at 1 across the 384 block samples up to 704, and falls to
// nearly 0 at 1023.
TEST(OverlapAddOutTukey, TaperIsFlatOverTheBlocksAndRisesFromZeroOverTheMargins)
{
    SpectralChain chain(48000, 192, 1);
    auto& synthesis = chain.synthesis;
    ASSERT_EQ(synthesis.taper.dim[0], 640u);
    // A spectrum with only a DC value inverse-transforms to a constant: the frame is the window.
    std::vector<float> re(513, 0.0f), im(513, 0.0f);
    // A DC bin equal to F inverse-transforms to a constant 1, which leaves only the taper in the
    // frame.
    re[0] = 1024.0f;
    // One channel of F/2 + 1 = 513 bins with a row stride of 513, at position 192.
    synthesis.in.FFTAudio({re.data(), im.data(), {1, 513}, {513, 1}}, 192, nullptr);
    const float* frame = synthesis.frameBuffer.row(0);
    EXPECT_EQ(frame[0], 0.0f);
    for (std::size_t k = 320; k < 704; ++k) ASSERT_EQ(frame[k], 1.0f) << k;
    EXPECT_EQ(frame[704], 1.0f);
    EXPECT_LT(frame[1023], 1e-4f);
    EXPECT_EQ(im[0], 0.0f);
}

// A frame with position 0 completes no output. The three pushes give blocks of 0, 192 and 0
// frames, and the empty frame leaves the stored overlap for the next frame unchanged.
TEST(OverlapAddOutTukey, AFrameWithPositionZeroYieldsAnEmptyBlockAndKeepsTheOverlap)
{
    SpectralChain chain(48000, 192, 2);
    std::vector<float> x(192 * 2, 0.5f);
    chain.push(x.data(), 192);
    chain.push(x.data(), 192);
    const std::vector<float> overlap = chain.synthesis.overlapStorage;
    chain.push(x.data(), 0);
    EXPECT_EQ(chain.collector.blockFrames, (std::vector<std::size_t>{0, 192, 0}));
    EXPECT_EQ(chain.synthesis.overlapStorage, overlap);
}

// The prepared layout is 2 channels of 513 bins with positions 0 … 192. Each case misses it in one
// respect and must produce no block, and droppedFrames counts all six.
TEST(OverlapAddOutTukey, FramesThatDoNotFitThePreparedSizesAreDroppedAndCounted)
{
    SpectralChain chain(48000, 192, 2);
    // Sized for the largest case, 2 rows of 1025 bins.
    std::vector<float> re(2 * 1025, 1.0f), im(2 * 1025, 0.0f);
    struct Case {
        const char* name;
        std::size_t channels, bins;
        int position;
    };
    for (const Case& c : {Case{"position beyond n", 2, 513, 193}, Case{"negative position", 2, 513, -1},
                          Case{"more bins", 2, 1025, 192}, Case{"fewer bins", 2, 257, 192},
                          Case{"more channels", 3, 513, 192}, Case{"fewer channels", 1, 513, 192}}) {
        const std::size_t blocks = chain.collector.blockFrames.size();
        chain.synthesis.in.FFTAudio({re.data(), im.data(), {c.channels, c.bins}, {c.bins, 1}}, c.position, nullptr);
        EXPECT_EQ(chain.collector.blockFrames.size(), blocks) << c.name;
    }
    EXPECT_EQ(chain.synthesis.droppedFrames.load(), 6u);
}

// Analysis then synthesis must give gain × input delayed by T = (F − 2n)/2 output samples
// (output sample j holds input sample j − T), for every input sample after the first block,
// whose falling half went into the frame of position 0, which completes nothing.
struct RoundTrip {
    const char* name;
    double fs;
    int n;
    std::vector<int> blocks;  // block lengths; negative: random lengths in 0 … −value
    // Replaces chainMargin for this case.
    float margin = chainMargin;
};

void PrintTo(const RoundTrip& r, std::ostream* os) { *os << r.name << ' ' << r.fs << " Hz, n = " << r.n; }

class OverlapAddRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Five channels of Gaussian noise pass through the chain in the listed block lengths with
// outputGain set to 0.75. The output must match 0.75 × the input delayed by T, with a relative RMS
// error of at most 1e-5, and must stay near zero before T.
TEST_P(OverlapAddRoundTrip, ReproducesTheInputTimesTheGainAfterAConstantDelay)
{
    const RoundTrip& p = GetParam();
    // A fresh seed each run, recorded in the trace so a failure can be replayed.
    const auto seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr std::size_t nch = 5;
    SpectralChain chain(p.fs, p.n, nch, p.margin);
    constexpr float gain = 0.75f;
    chain.synthesis.outputGain = gain;
    const auto fftSize = static_cast<std::size_t>(chain.analysis.out.fftSize);
    // T in output samples: 320 for 48 kHz with n = 192, and 0 for the noMargin case, where F = 512
    // = 2n.
    const std::size_t delay = (fftSize - 2 * static_cast<std::size_t>(p.n)) / 2;

    std::vector<std::size_t> lengths;
    for (int b : p.blocks) {
        if (b >= 0) {
            lengths.push_back(static_cast<std::size_t>(b));
        } else {
            // Each negative entry expands into 24 random lengths from 0 to its magnitude, so empty
            // blocks occur too.
            std::uniform_int_distribution<int> length(0, -b);
            for (int i = 0; i < 24; ++i) lengths.push_back(static_cast<std::size_t>(length(rng)));
        }
    }
    std::size_t total = 0;
    for (auto m : lengths) total += m;
    std::normal_distribution<float> g;
    std::vector<float> input(total * nch);
    for (auto& v : input) v = g(rng);

    std::size_t at = 0;
    for (auto m : lengths) {
        chain.push(input.data() + at * nch, m);
        at += m;
    }
    const BlockCollector& out = chain.collector;
    ASSERT_GT(lengths.size(), 2u);
    // The first block gives no output, because its frame has position 0.
    EXPECT_EQ(out.blockFrames.front(), 0u);
    // Output from j = lengths[0] + T onward draws only on input after the first block, since j − T
    // ≥ lengths[0].
    const std::size_t firstChecked = lengths[0] + delay;
    ASSERT_GT(out.frames(), firstChecked) << "too little output to compare";
    double error = 0.0, norm = 0.0;
    for (std::size_t j = firstChecked; j < out.frames(); ++j)
        for (std::size_t c = 0; c < nch; ++c) {
            const double expected = gain * input[(j - delay) * nch + c];
            error += std::pow(out.at(j, c) - expected, 2);
            norm += expected * expected;
        }
    EXPECT_LE(std::sqrt(error / norm), 1e-5);
    // Before T the output has no input to draw on. The min guards against short output, and with T
    // = 0 the loop does not run.
    for (std::size_t j = 0; j < std::min(delay, out.frames()); ++j)
        for (std::size_t c = 0; c < nch; ++c) ASSERT_NEAR(out.at(j, c), 0.0f, 1e-5f) << "before the input starts";
}

// Four rates × eight lengths, each with 12 equal blocks, plus cases with random, shrinking,
// over-long and margin-free blocks.
std::vector<RoundTrip> roundTrips()
{
    std::vector<RoundTrip> cases;
    for (double fs : {44100.0, 48000.0, 88200.0, 96000.0})
        for (int n : {32, 64, 128, 184, 192, 256, 512, 1024})
            cases.push_back({"table", fs, n, std::vector<int>(12, n)});
    cases.push_back({"variableAndEmpty", 48000, 192, {-192}});
    // A block shorter than the one two before would leave that block's tail in the frame.
    cases.push_back({"shrinking", 48000, 192, {192, 192, 10, 3, 0, 150, 192, 1, 192, 192, 40, 192}});
    // Blocks longer than the prepared 192, up to 1000 frames.
    cases.push_back({"longerThanPrepared", 48000, 192, {192, 500, 384, 7, 1000, 192, 192}});
    cases.push_back({"noMargin", 48000, 256, {256, 256, 100, 256, 256, 256}, 0.0f});
    return cases;
}

// Produces names such as table_48000_192, with fs truncated to an int.
INSTANTIATE_TEST_SUITE_P(Cases, OverlapAddRoundTrip, ::testing::ValuesIn(roundTrips()), [](const auto& info) {
    return std::string(info.param.name) + "_" + std::to_string(static_cast<int>(info.param.fs)) + "_" +
           std::to_string(info.param.n);
});

// With factor 2 the synthesis stage gets F = 2048 and emits blocks of 2n = 384 at 96 kHz. Read at
// twice the rate, the output must equal half of each sinusoid taken at j/2 − T, with T = 320 input
// samples, within a relative RMS error of 1e-4.
TEST(OverlapAdd, WithTheOversamplerTheOutputIsTheBandLimitedInterpolationAtHalfLevel)
{
    // Sinusoids well inside the band, none on the input's Nyquist bin (which is not halved).
    constexpr double fs = 48000;
    constexpr int n = 192;
    constexpr std::size_t nch = 2;
    SpectralChain chain(fs, n, nch, chainMargin, 2);
    EXPECT_EQ(chain.synthesis.in.fftSize, 2048);
    EXPECT_EQ(chain.synthesis.out.n, 2 * n);
    // Both frequencies lie well below the 24 kHz Nyquist limit of the input.
    const double tones[nch][2] = {{440.0, 3.0}, {9876.5, 0.7}};  // frequency in Hz, phase
    auto signal = [&](std::size_t c, double t) { return std::sin(2.0 * std::numbers::pi * tones[c][0] * t / fs + tones[c][1]); };

    constexpr std::size_t blocks = 30;
    std::vector<float> input(blocks * n * nch);
    for (std::size_t i = 0; i < blocks * n; ++i)
        for (std::size_t c = 0; c < nch; ++c) input[i * nch + c] = static_cast<float>(signal(c, static_cast<double>(i)));
    for (std::size_t b = 0; b < blocks; ++b) chain.push(input.data() + b * n * nch, n);

    // Output sample j (at twice the rate) is the input at time j/2 − T, T = (F − 2n)/2.
    const double delay = (1024 - 2 * n) / 2.0;
    const BlockCollector& out = chain.collector;
    // The first block yields nothing, leaving 29 blocks of 384 frames, 11136 in all.
    ASSERT_EQ(out.frames(), (blocks - 1) * 2 * n);
    double error = 0.0, norm = 0.0;
    // Starts at 2·(192 + 320) = 1024 output samples, past the first block and the delay.
    for (std::size_t j = 2 * (n + 320); j < out.frames(); ++j)
        for (std::size_t c = 0; c < nch; ++c) {
            const double expected = 0.5 * signal(c, j / 2.0 - delay);
            error += std::pow(out.at(j, c) - expected, 2);
            norm += expected * expected;
        }
    EXPECT_LE(std::sqrt(error / norm), 1e-4);
}

// With a pool and 84 channels, blocks of 192, 100, 0, 400 and 192 frames must pass through
// analysis and synthesis without a heap allocation; afterwards the sink counts 7 audio calls.
TEST(OverlapAdd, BlocksAndFramesAllocateNothing)
{
    tavrin::ParPool pool(64, 1);
    tavrin::AudioSource source;
    OverlapAddInHann analysis(&pool, chainMargin);
    OverlapAddOutTukey synthesis(&pool);
    SpyNode sink;
    source.setFs(48000, nullptr);
    source.setN(192, nullptr);
    source.setNch(84, nullptr);
    tavrin::connect(source, analysis);
    tavrin::connect(analysis, synthesis);
    tavrin::connect(synthesis, sink);
    source.prepare(nullptr);
    std::vector<float> x(400 * 84, 0.25f);
    EXPECT_NO_ALLOCATION({
        for (std::size_t m : {192u, 100u, 0u, 400u, 192u}) source.audio({x.data(), {m, 84}}, nullptr);
    });
    EXPECT_EQ(sink.count("audio"), 7u);
}

}  // namespace
