// The stream header read back from streams the array simulator stamps: the extract node taps the
// stream, the decode pass measures the grid and hands the temperature to a spy.
#include <gtest/gtest.h>

#include "StreamHeader.h"
#include "array/MetadataDecode.h"
#include "array/MetadataExtract.h"
#include "support/AllocationCounter.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

namespace {

using namespace tavrin;

// Word w's bit b rides on channel 16w + b, as the readHeaderWord cases below show: 20 channels
// give word 1 four bits. 84 channels carry every word used here.
constexpr int arrayChannels = 84;
// One least significant step of a 24-bit code (2^-23) and of a 16-bit code (2^-15). Their
// reciprocals, 8388608 and 32768, are the multipliers the tests expect the extract to hold.
const double step24 = std::ldexp(1.0, -23);
const double step16 = std::ldexp(1.0, -15);

// Records every call, so the tests can check that each decode reports exactly once, including when
// it falls back.
struct TemperatureSpy : TemperatureSink {
    void setTemperature(double degreesCelsius) override { received.push_back(degreesCelsius); }
    std::vector<double> received;
};

// Noise of about 2000 least significant steps on every channel, stamped with the header.
std::vector<float> stampedStream(std::mt19937& rng, std::size_t frames, int channels,
                                 const std::array<std::uint16_t, arraysim::headerWords>& words, double step)
{
    // The noise is Gaussian with a standard deviation of 2000 steps of the chosen grid.
    // stampHeader then writes the header words into this noise at that same step.
    std::normal_distribution<double> noise(0.0, 2000.0 * step);
    std::vector<float> stream(frames * static_cast<std::size_t>(channels));
    for (auto& x : stream) x = static_cast<float>(noise(rng));
    arraysim::stampHeader(stream, channels, words, step);
    return stream;
}

// Pushes the stream in blocks of 1 to 300 frames.
void pushInOddBlocks(MetadataExtract& extract, std::vector<float>& stream, int channels, std::mt19937& rng)
{
    // Random block lengths make header frames straddle block boundaries. The extract must
    // therefore give the same result whatever the blocking is.
    std::uniform_int_distribution<std::size_t> length(1, 300);
    const auto width = static_cast<std::size_t>(channels);
    const std::size_t frames = stream.size() / width;
    for (std::size_t f = 0; f < frames;) {
        // The last block is clipped to the frames left, so f ends exactly at frames. A zero-frame
        // stream pushes nothing.
        const std::size_t n = std::min(length(rng), frames - f);
        extract.audio({stream.data() + f * width, {n, width}}, nullptr);
        f += n;
    }
}

void prepareFor(MetadataExtract& extract, int channels)
{
    // Audio that arrives before prepare is dropped (see IgnoresBlocksBeforePrepare), so every test
    // prepares before pushing.
    extract.setNch(channels, nullptr);
    extract.prepare(nullptr);
}

struct RoundTripCase {
    double temperature;
    double step;
};

// Lets gtest print the temperature and step of a failing case instead of raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.temperature << " degC, step " << c.step; }

class HeaderRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(HeaderRoundTrip, ProcessorReceivesExactlyTheStampedTemperature)
{
    const auto [temperature, step] = GetParam();
    // A fresh seed on every run is printed and attached to the assertions, so a failing run can be
    // repeated by fixing the seed.
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    MetadataExtract extract(true);
    prepareFor(extract, arrayChannels);
    auto stream = stampedStream(rng, 3000, arrayChannels, arraysim::headerWordsFor(temperature, 2, {7, 8, 9}), step);

    pushInOddBlocks(extract, stream, arrayChannels, rng);
    TemperatureSpy spy;
    // Exact equality holds because every case is a multiple of 1/256 inside the signed 8.8 range.
    // The range runs from -128 (0x8000) to 127.99609375 (32767/256), with 1/256 as the smallest
    // positive value and -1 on the sign boundary.
    ASSERT_EQ(decodeStreamMetadata(extract, spy), temperature) << "seed " << seed;
    ASSERT_EQ(spy.received, std::vector<double>{temperature});
    EXPECT_TRUE(extract.stepFound);
    // Channel 0 carries the marker's bit 0 (always 0): its grid is two least significant steps.
    EXPECT_NEAR(extract.multiplier.load() * step, 1.0, 1e-6);
}

// The five temperatures, from the range ends to the smallest step, are each checked on the 24-bit
// and on the 16-bit grid.
INSTANTIATE_TEST_SUITE_P(
    Temperatures, HeaderRoundTrip,
    testing::Values(RoundTripCase{25.0, step24}, RoundTripCase{-1.0, step24}, RoundTripCase{1.0 / 256, step24},
                    RoundTripCase{-128.0, step24}, RoundTripCase{127.99609375, step24}, RoundTripCase{25.0, step16},
                    RoundTripCase{-1.0, step16}, RoundTripCase{1.0 / 256, step16}, RoundTripCase{-128.0, step16},
                    RoundTripCase{127.99609375, step16}));

TEST(MetadataDecode, CoarserGridIsReadWithTheDefaultUntilItsStepIsMeasured)
{
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    MetadataExtract extract(true);
    prepareFor(extract, arrayChannels);
    TemperatureSpy spy;

    // 1000 frames on the 16-bit grid: too few to measure, so 2^23 reads only zero bits.
    auto first = stampedStream(rng, 1000, arrayChannels, arraysim::headerWordsFor(-1.0), step16);
    pushInOddBlocks(extract, first, arrayChannels, rng);
    // The default multiplier is still the one prepare installs. So the header reads as all zero
    // bits and is not accepted.
    EXPECT_EQ(decodeStreamMetadata(extract, spy), fallbackTemperatureCelsius);
    EXPECT_EQ(extract.multiplier.load(), Metadata::multiplier24Bit);

    // The stream goes on into the same extract without a new prepare. The measurement therefore
    // keeps what the first 1000 frames gave, and 2100 frames in all are enough to find the 2^-15
    // step.
    auto second = stampedStream(rng, 1100, arrayChannels, arraysim::headerWordsFor(-1.0), step16);
    pushInOddBlocks(extract, second, arrayChannels, rng);
    EXPECT_EQ(decodeStreamMetadata(extract, spy), -1.0) << "seed " << seed;
    // 32768 = 2^15 is the reciprocal of the 16-bit step.
    EXPECT_NEAR(extract.multiplier.load() / 32768.0, 1.0, 1e-6);
}

TEST(MetadataDecode, FallsBackWhereTheStreamCarriesNoUsableHeader)
{
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    struct Case {
        const char* name;
        int channels;
        // The empty stream makes pushInOddBlocks loop zero times, so the extract never publishes a
        // frame.
        std::vector<float> stream;  // empty: nothing pushed
        double expected;
    };
    std::vector<Case> cases;
    cases.push_back({"no frame published", arrayChannels, {}, 25.0});
    cases.push_back({"wrong marker", arrayChannels,
                     stampedStream(rng, 2500, arrayChannels, arraysim::headerWordsFor(-1.0, 3), step24), 25.0});
    // All-zero samples read as all-zero header bits, so no marker is found.
    cases.push_back({"silence", arrayChannels, std::vector<float>(2500 * arrayChannels, 0.0f), 25.0});
    // Word 0 fits on 16 channels, so the marker is read. The temperature word has no channel left
    // and reads as 0, which gives 0.0 rather than the fallback.
    cases.push_back({"marker but no temperature channels", 16,
                     stampedStream(rng, 2500, 16, arraysim::headerWordsFor(-1.0), step24), 0.0});
    // Only bit 0 of word 1 arrives (0xFF01 reads as 0x0001).
    cases.push_back({"seventeen channels", 17,
                     stampedStream(rng, 2500, 17, arraysim::headerWordsFor(-255.0 / 256), step24), 1.0 / 256});
    for (auto& c : cases) {
        // A fresh extract per case keeps one case's published frames and measured step out of the
        // next.
        MetadataExtract extract(true);
        prepareFor(extract, c.channels);
        pushInOddBlocks(extract, c.stream, c.channels, rng);
        TemperatureSpy spy;
        EXPECT_EQ(decodeStreamMetadata(extract, spy), c.expected) << c.name << ", seed " << seed;
        // Even a fallback hands the spy exactly one temperature.
        EXPECT_EQ(spy.received.size(), 1u) << c.name;
    }
}

TEST(MetadataDecode, ImplausibleMeasuredStepFallsBackToTheDefaultMultiplier)
{
    // Channel 0 on a grid of 2^-4 (with a 0 in the 24-bit code's lowest bit, as the marker
    // wants): a grid that no sample format has. Believing it would read every bit with k = 32.
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    auto stream = stampedStream(rng, 2500, arrayChannels, arraysim::headerWordsFor(-1.0), step24);
    std::uniform_int_distribution<int> coarse(-8, 8);
    // Each frame's channel 0 is overwritten with a multiple of 1/16 in [-0.5, 0.5].
    for (std::size_t f = 0; f < 2500; ++f) stream[f * arrayChannels] = static_cast<float>(coarse(rng)) / 16.0f;

    MetadataExtract extract(true);
    prepareFor(extract, arrayChannels);
    pushInOddBlocks(extract, stream, arrayChannels, rng);
    TemperatureSpy spy;
    // The temperature still decodes, because the rejected step leaves the 2^23 multiplier in
    // place.
    EXPECT_EQ(decodeStreamMetadata(extract, spy), -1.0) << "seed " << seed;
    // The 2^-4 step fails isPlausibleStep, which already rejects 2^-6 in the next test.
    EXPECT_FALSE(extract.stepFound);
    EXPECT_EQ(extract.multiplier.load(), Metadata::multiplier24Bit);
}

TEST(MetadataDecode, OnlyFiniteStepsOfRealSampleFormatsArePlausible)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rejected: zero, negative, 2^-32, 2^-6 and coarser, and non-finite steps.
    for (double step : {0.0, -std::ldexp(1.0, -22), std::ldexp(1.0, -32), std::ldexp(1.0, -6), 1.0, inf, -inf, nan})
        EXPECT_FALSE(isPlausibleStep(step)) << step;
    // Accepted steps lie from 2^-31 to 2^-7 and need not be powers of two, as 0.7·2^-14 shows.
    for (double step : {std::ldexp(1.0, -31), std::ldexp(1.0, -22), std::ldexp(1.0, -14), 0.7 * std::ldexp(1.0, -14),
                        std::ldexp(1.0, -7)})
        EXPECT_TRUE(isPlausibleStep(step)) << step;
}

TEST(MetadataDecode, ForwarderHandsTheTemperatureToAProcessorTakingFloat)
{
    struct Processor {
        void setTemperature(float degreesCelsius) { received.push_back(degreesCelsius); }
        std::vector<float> received;
    } processor;
    // Adapts a type whose setTemperature takes float into a sink that decodeStreamMetadata
    // accepts.
    TemperatureForwarder<Processor> sink(processor);
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    MetadataExtract extract(true);
    prepareFor(extract, arrayChannels);
    auto stream = stampedStream(rng, 2100, arrayChannels, arraysim::headerWordsFor(-127.99609375), step24);
    pushInOddBlocks(extract, stream, arrayChannels, rng);
    decodeStreamMetadata(extract, sink);
    // -127.99609375 = -32767/256 needs only 15 significant bits, so the float conversion is exact
    // and the comparison can be exact.
    EXPECT_EQ(processor.received, std::vector<float>{-127.99609375f}) << "seed " << seed;
}

TEST(HeaderBits, CodesAreReadInTwosComplementAndOutOfRangeValuesCarryNothing)
{
    // 2^23, the 24-bit multiplier: a sample of c/k is the code c.
    const double k = 8388608.0;
    // Codes are read as two's complement: -3 ends in bit 1 and -2 in bit 0.
    EXPECT_EQ(headerBit(static_cast<float>(-3.0 / k), k), 1u);
    EXPECT_EQ(headerBit(static_cast<float>(-2.0 / k), k), 0u);
    EXPECT_EQ(headerBit(static_cast<float>(5.0 / k), k), 1u);
    // The sample is rounded to the nearest code before bit 0 is taken.
    EXPECT_EQ(headerBit(static_cast<float>(4.4 / k), k), 0u);  // rounds to 4
    EXPECT_EQ(headerBit(static_cast<float>(4.6 / k), k), 1u);  // rounds to 5
    // NaN, infinity and values far outside the code range all read as 0.
    EXPECT_EQ(headerBit(std::numeric_limits<float>::quiet_NaN(), k), 0u);
    EXPECT_EQ(headerBit(std::numeric_limits<float>::infinity(), k), 0u);
    EXPECT_EQ(headerBit(-std::numeric_limits<float>::max(), k), 0u);
    EXPECT_EQ(headerBit(0.75f, 4294967296.0), 0u);  // a code of 2^32 does not fit 32 bits: still read
    // The code 2^32 + 1 is odd and reads as 1, so bit 0 comes from the full rounded value and not
    // from a 32-bit truncation.
    EXPECT_EQ(headerBit(1.0f, 4294967297.0), 1u);

    // Bits whose channel the stream does not have are 0.
    std::vector<float> carriers(20, static_cast<float>(1.0 / k));
    // Word 0 takes channels 0 to 15 (all sixteen bits), word 1 channels 16 to 19 (four bits), and
    // with 18 channels only two bits.
    EXPECT_EQ(readHeaderWord(carriers, 20, 0, k), 0xFFFF);
    EXPECT_EQ(readHeaderWord(carriers, 20, 1, k), 0x000F);
    EXPECT_EQ(readHeaderWord(carriers, 18, 1, k), 0x0003);
    // Word 2 would start at channel 32, beyond the 20 samples of the span. The span's own size
    // bounds the read as well as the channel count.
    EXPECT_EQ(readHeaderWord(carriers, 84, 2, k), 0);
    // Words are signed 8.8 fixed point: 0x18FF = 6399 gives 6399/256, and 0x8000 = -32768 gives
    // -128.
    EXPECT_EQ(temperatureFromWord(0x18FF), 6399.0 / 256);
    EXPECT_EQ(temperatureFromWord(0x8000), -128.0);
}

TEST(MetadataExtract, TapsWithoutAllocatingAndKeepsOnlyWhatFits)
{
    MetadataExtract extract(true);
    prepareFor(extract, arrayChannels);
    // More channels and frames than prepared or than the ring holds: no access past either.
    const std::size_t frames = 5000;
    const std::size_t width = 100;
    std::vector<float> block(frames * width);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
    // The block is 100 channels wide, while 84 are prepared.
    EXPECT_NO_ALLOCATION(extract.audio({block.data(), {frames, width}}, nullptr));
    // The zero-frame and zero-channel blocks must neither allocate nor replace the frame already
    // published.
    EXPECT_NO_ALLOCATION(extract.audio({block.data(), {0, width}}, nullptr));
    EXPECT_NO_ALLOCATION(extract.audio({block.data(), {3, 0}}, nullptr));

    HeaderFrame frame;
    ASSERT_EQ(extract.readLatestFrame(frame, 1), Metadata::FrameRead::stable);
    // The frame reports the prepared channel count, not the block's 100.
    EXPECT_EQ(frame.channels, static_cast<std::size_t>(arrayChannels));
    // The carriers come from the last frame of the large block, read with the block's own stride
    // of 100.
    for (std::size_t c = 0; c < headerChannels; ++c) EXPECT_EQ(frame.carriers[c], block[(frames - 1) * width + c]);

    // Every frame is counted, though the ring keeps only the newest ringLength samples of channel
    // 0, oldest first.
    EXPECT_EQ(extract.samplesWritten(), frames);
    std::array<float, Metadata::ringLength> ring;
    ASSERT_TRUE(extract.snapshotSamples(ring));
    for (std::size_t i = 0; i < ring.size(); ++i)
        ASSERT_EQ(ring[i], block[(frames - Metadata::ringLength + i) * width]) << i;
}

TEST(MetadataExtract, IgnoresBlocksBeforePrepareAndPrepareStartsAFreshStream)
{
    MetadataExtract extract(true);
    std::vector<float> block(10 * arrayChannels, 0.5f);
    extract.setNch(arrayChannels, nullptr);
    extract.audio({block.data(), {10, arrayChannels}}, nullptr);  // not prepared yet
    HeaderFrame frame;
    // The block before prepare left no trace: no frame, no samples, and the multiplier still at
    // its constructed 1.0.
    EXPECT_EQ(extract.readLatestFrame(frame, 1), Metadata::FrameRead::none);
    EXPECT_EQ(extract.samplesWritten(), 0u);
    EXPECT_EQ(extract.multiplier.load(), 1.0);

    extract.prepare(nullptr);
    EXPECT_TRUE(extract.prepared);
    // prepare installs the 24-bit default multiplier.
    EXPECT_EQ(extract.multiplier.load(), Metadata::multiplier24Bit);
    extract.audio({block.data(), {10, arrayChannels}}, nullptr);
    EXPECT_EQ(extract.readLatestFrame(frame, 1), Metadata::FrameRead::stable);
    extract.multiplier = 32768.0;

    // A second prepare drops the published frame and the sample count, and undoes the multiplier
    // set just above.
    extract.prepare(nullptr);
    EXPECT_EQ(extract.readLatestFrame(frame, 1), Metadata::FrameRead::none);
    EXPECT_EQ(extract.samplesWritten(), 0u);
    EXPECT_EQ(extract.multiplier.load(), Metadata::multiplier24Bit);
}

TEST(MetadataExtract, WithoutCaptureCollectsNoSamples)
{
    // With false the extract still publishes frames but collects no samples for its ring.
    MetadataExtract extract(false);
    prepareFor(extract, arrayChannels);
    std::vector<float> block(3000 * arrayChannels, 0.5f);
    extract.audio({block.data(), {3000, arrayChannels}}, nullptr);
    EXPECT_EQ(extract.samplesWritten(), 0u);
    HeaderFrame frame;
    EXPECT_EQ(extract.readLatestFrame(frame, 1), Metadata::FrameRead::stable);
}

}  // namespace
