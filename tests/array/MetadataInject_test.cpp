// The header written back after a resampler, in the graph shape of the raw device chain: the
// input feeds the extract (side branch) and the resampler, whose output the inject re-stamps.
#include <gtest/gtest.h>

#include "StreamHeader.h"
#include "array/MetadataExtract.h"
#include "array/MetadataInject.h"
#include "dsp/Resample_4.h"
#include "graph/AudioSource.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/BlockCollector.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace tavrin;
using tavrin::test::BlockCollector;

constexpr int arrayChannels = 84;
// 2^23: a sample of c/k24 is the 24-bit code c.
constexpr double k24 = 8388608.0;
const float step24 = static_cast<float>(1.0 / k24);
using HeaderWords = std::array<std::uint16_t, arraysim::headerWords>;
// Distinct bit patterns in the three extra words make each header bit matter to the comparisons.
const HeaderWords words = arraysim::headerWordsFor(-1.0, 2, {0x1234, 0xBEEF, 0x0F0F});

// Reads every header word of one frame at the 24-bit multiplier. A frame equals words only if all
// header bits survived.
HeaderWords wordsOfFrame(const float* frame, std::size_t channels)
{
    HeaderWords read{};
    const std::span<const float> carriers(frame, channels);
    for (int w = 0; w < arraysim::headerWords; ++w)
        read[static_cast<std::size_t>(w)] = readHeaderWord(carriers, channels, w, k24);
    return read;
}

// source → extract (side branch); source → inject → collector.
struct InjectRig {
    explicit InjectRig(int frames, int channels = arrayChannels)
    {
        source.setFs(48000.0, nullptr);
        // Sets the block length inject is prepared for. Longer pushes are clipped to it (see
        // EmptyAndOversizeBlocks).
        source.setN(frames, nullptr);
        source.setNch(channels, nullptr);
        connect(source, extract);
        connect(source, inject);
        connect(inject, sink);
        source.prepare(nullptr);
    }
    void push(std::vector<float>& data, std::size_t frames, std::size_t channels)
    {
        // Feeds inject directly, bypassing the source. The extract therefore sees only what a test
        // hands it explicitly.
        inject.audio({data.data(), {frames, channels}}, &inject.in);
    }
    AudioSource source;
    MetadataExtract extract{false};
    // Inject reads the extract's latest frame and multiplier. Declaring extract first makes the
    // pointer refer to an already constructed object.
    MetadataInject inject{&extract};
    BlockCollector sink;
};

TEST(MetadataInject, ResamplerOutputCarriesAllEightyHeaderBitsInEveryFrame)
{
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    // 48 kHz in, 44.1 kHz out: 160 input frames make one output block of 147.
    constexpr std::size_t inFrames = 160;
    constexpr std::size_t outFrames = 147;
    constexpr std::size_t blocks = 40;
    AudioSource source;
    MetadataExtract extract(false);
    Resample_4 resampler;
    MetadataInject inject(&extract);
    BlockCollector resampled;
    BlockCollector restamped;
    source.setFs(48000.0, nullptr);
    source.setNch(arrayChannels, nullptr);
    source.setN(static_cast<int>(inFrames), nullptr);
    connect(source, extract);
    connect(source, resampler);
    connect(resampler, resampled);
    connect(resampler, inject);
    connect(inject, restamped);
    // The collector's rate and block length let prepare give inject an output block of 147 frames,
    // which the assertion below checks.
    restamped.setFs(44100.0, nullptr);
    restamped.setN(static_cast<int>(outFrames), nullptr);
    source.prepare(nullptr);
    ASSERT_EQ(inject.out.n, static_cast<int>(outFrames));

    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<float> input(inFrames * arrayChannels);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (auto& x : input) x = static_cast<float>(noise(rng));
        arraysim::stampHeader(input, arrayChannels, words);
        // Each source block reaches the extract, which publishes its header, and the resampler,
        // whose output goes both raw to resampled and re-stamped through inject.
        source.audio({input.data(), {inFrames, arrayChannels}}, nullptr);
    }

    ASSERT_EQ(restamped.blockFrames, std::vector<std::size_t>(blocks, outFrames));
    ASSERT_EQ(resampled.samples.size(), restamped.samples.size());
    double worstCarrier = 0.0;
    double worstOther = 0.0;
    for (std::size_t f = 0; f < restamped.frames(); ++f) {
        ASSERT_EQ(wordsOfFrame(&restamped.samples[f * arrayChannels], arrayChannels), words) << "frame " << f;
        for (std::size_t c = 0; c < arrayChannels; ++c) {
            // The distance between the re-stamped and the raw resampled sample is measured in
            // 24-bit steps.
            const double error = std::abs(static_cast<double>(restamped.at(f, c)) - resampled.at(f, c)) * k24;
            double& worst = c < headerChannels ? worstCarrier : worstOther;
            worst = std::max(worst, error);
        }
    }
    // Rounding to two steps moves a sample by at most one step; the header bit adds one more.
    EXPECT_LE(worstOther, 1.0 + 1e-3);
    EXPECT_LE(worstCarrier, 2.0 + 1e-3);
    // The resampler really destroyed the low bits: the header must have been restored.
    std::size_t headersIntact = 0;
    for (std::size_t f = 0; f < resampled.frames(); ++f)
        headersIntact += wordsOfFrame(&resampled.samples[f * arrayChannels], arrayChannels) == words;
    // Fewer than a tenth of the raw resampled frames keep the header, so the header in every
    // re-stamped frame must have come from inject.
    EXPECT_LT(headersIntact, resampled.frames() / 10) << "seed " << seed;
}

TEST(MetadataInject, WithoutAPublishedFrameEverySampleLandsOnAnEvenCode)
{
    // This rig's extract never receives audio, so no frame is ever published.
    InjectRig rig(64);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> block(50 * arrayChannels);
    for (auto& x : block) x = uniform(rng);
    rig.push(block, 50, arrayChannels);
    ASSERT_EQ(rig.sink.frames(), 50u);
    for (float y : rig.sink.samples) {
        const double code = static_cast<double>(y) * k24;
        ASSERT_EQ(code, std::round(code));
        // Every output is an even 24-bit code, which means every header bit written is 0.
        ASSERT_EQ(std::fmod(code, 2.0), 0.0) << y;
    }
    EXPECT_EQ(rig.inject.bits, decltype(rig.inject.bits){});
}

TEST(MetadataInject, EveryBlockTakesTheBitsOfTheLatestFrame)
{
    InjectRig rig(32);
    std::vector<float> input(8 * arrayChannels, 0.25f);
    std::vector<float> block(8 * arrayChannels, -0.125f);
    for (double temperature : {25.0, -40.5, 60.25}) {
        const auto stamped = arraysim::headerWordsFor(temperature, 2, {1, 2, 3});
        arraysim::stampHeader(input, arrayChannels, stamped);
        // Publishes a new frame directly into the extract before each push.
        rig.extract.audio({input.data(), {8, arrayChannels}}, nullptr);
        rig.sink.clear();
        rig.push(block, 8, arrayChannels);
        for (std::size_t f = 0; f < rig.sink.frames(); ++f)
            ASSERT_EQ(wordsOfFrame(&rig.sink.samples[f * arrayChannels], arrayChannels), stamped) << temperature;
    }
}

TEST(MetadataInject, EmptyAndOversizeBlocksStayWithinTheOutputBuffer)
{
    InjectRig rig(32, 90);
    std::vector<float> block(100 * 120, 0.5f);
    // Reserving the collector's storage lets the checks measure only inject's allocations.
    rig.sink.reserveFrames(64, 90, 4);
    EXPECT_NO_ALLOCATION(rig.push(block, 0, 90));
    // An empty block is still delivered, with zero frames.
    ASSERT_EQ(rig.sink.blockFrames, std::vector<std::size_t>{0});
    EXPECT_NO_ALLOCATION(rig.push(block, 100, 120));  // more frames and channels than prepared
    EXPECT_NO_ALLOCATION(rig.push(block, 31, 90));
    // The 100-frame, 120-channel block comes out clipped to the prepared 32 frames and 90
    // channels.
    EXPECT_EQ(rig.sink.blockFrames, (std::vector<std::size_t>{0, 32, 31}));
    EXPECT_EQ(rig.sink.blockChannels, (std::vector<std::size_t>{90, 90, 90}));
}

TEST(MetadataInject, ExtremeSamplesAndMultipliersStayDefined)
{
    InjectRig rig(8, 2);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> block = {1000.0f, -600.0f, inf, -inf, nan, -nan, std::numeric_limits<float>::max(), -1e30f};
    rig.push(block, 4, 2);
    // With no frame published, 1000 and -600 pass unchanged. Infinities and magnitudes beyond 2^30
    // become ±2^30 (1073741824), and NaN of either sign becomes 0.
    const std::vector<float> expected = {1000.0f, -600.0f, 1073741824.0f, -1073741824.0f, 0.0f, 0.0f, 1073741824.0f,
                                         -1073741824.0f};
    EXPECT_EQ(rig.sink.samples, expected);

    // Multipliers far beyond any measurement (the decode never sets them): still defined.
    for (double k : {4294967296.0, 1e300}) {
        rig.extract.multiplier = k;
        // Clearing keeps only this multiplier's output in the check.
        rig.sink.clear();
        rig.push(block, 4, 2);
        for (float y : rig.sink.samples) EXPECT_FALSE(std::isnan(y)) << k;
    }
}

}  // namespace
