/*
 * Tests that the host harness drives CopyingProcessor faithfully. Varied bus layouts and block
 * sizes must deliver every channel of an identity signal in order and at unchanged level. A
 * streamed render through a BlockSource and BlockSink must match a buffered render sample for
 * sample. A minute-long streamed render must barely raise peak resident memory, and a refused
 * layout must be reported as refused. All Harness tests share one MessageThread for the suite.
 */
#include "dsp/FFTPlanCache.h"
#include "CopyingProcessor.h"
#include "tools/harness/HostHarness.h"
#include "tools/harness/IdentitySignal.h"
#include "tools/harness/MessageThread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <set>
#include <thread>

namespace tavrin::test {
namespace {

using Layout = juce::AudioProcessor::BusesLayout;

// Puts the same two buses on both sides so each input channel has an output at the same index;
// discrete(64) with discrete(20) gives 84 in and 84 out.
Layout symmetric(juce::AudioChannelSet first, juce::AudioChannelSet second)
{
    Layout layout;
    layout.inputBuses.add(first);
    layout.inputBuses.add(second);
    layout.outputBuses.add(first);
    layout.outputBuses.add(second);
    return layout;
}

class Harness : public testing::Test {
protected:
    // The message thread lives from before the first test to after the last, so every harness in
    // the suite runs with it.
    static void SetUpTestSuite() { messages = new harness::MessageThread(); }
    static void TearDownTestSuite()
    {
        delete messages;
        messages = nullptr;
    }
    static inline harness::MessageThread* messages = nullptr;
};

struct RenderCase {
    const char* name;
    Layout layout;
    int maxBlockSize;
    std::uint32_t seed;
};

void PrintTo(const RenderCase& testCase, std::ostream* os) { *os << testCase.name; }

class HarnessRender : public Harness, public testing::WithParamInterface<RenderCase> {};

TEST_P(HarnessRender, EveryChannelArrivesInOrderThroughVaryingBlocks)
{
    const auto& param = GetParam();
    CopyingProcessor processor;
    harness::HostHarness host(processor);
    ASSERT_TRUE(host.setLayout(param.layout));

    const auto input = harness::identitySignal(84, 12000);
    host.prepare(48000.0, param.maxBlockSize);
    // Restoring the state just saved means the render also covers a state round trip on the
    // prepared processor.
    host.restoreState(host.saveState());
    const auto output = host.render(input, {.variableBlocks = true, .seed = param.seed, .speed = 8.0});
    host.release();

    // The seed is printed so a failing block-size sequence can be replayed.
    std::cout << "block-size seed " << param.seed << '\n';
    const auto& sizes = host.blockSizes();
    EXPECT_EQ(sizes.front(), param.maxBlockSize);
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), param.maxBlockSize);
    // More than two distinct sizes shows the blocks really varied rather than alternating between
    // full and one remainder size.
    EXPECT_GT(std::set<int>(sizes.begin(), sizes.end()).size(), 2u);

    const auto report = harness::checkIdentity(input, output, 1024);
    EXPECT_TRUE(report.passed()) << report.inOrder << " of " << report.channels << " in order";
    EXPECT_EQ(report.latency, 0);
    // Only the 84 signal channels are checked; the 64 plus ambisonic(4) layout has 89 outputs (4+1
    // squared is 25), and the four-channel case checks min(84, 4) = 4.
    EXPECT_EQ(report.channels, std::min(84, processor.getTotalNumOutputChannels()));
    EXPECT_NEAR(report.outputRmsDb, report.inputRmsDb, 0.5);
}

const auto discrete = juce::AudioChannelSet::discreteChannels;

// Block sizes 160 and 97 are not powers of two, so the varying blocks also run against odd maxima;
// each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Layouts, HarnessRender,
    testing::Values(RenderCase{"EightyFourChannels", symmetric(discrete(64), discrete(20)), 256, 1},
                    RenderCase{"EightyNineChannels", symmetric(discrete(64), juce::AudioChannelSet::ambisonic(4)), 160, 7},
                    RenderCase{"FourChannels", symmetric(discrete(4), juce::AudioChannelSet::disabled()), 97, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Endless noise on every channel, made block by block.
class NoiseSource final : public harness::BlockSource {
public:
    void read(juce::AudioBuffer<float>& block, int frames) override
    {
        for (int c = 0; c < block.getNumChannels(); ++c)
            for (int i = 0; i < frames; ++i) block.setSample(c, i, noise(random));
    }

private:
    // A fixed seed makes every NoiseSource produce the same noise on each run.
    std::mt19937 random{5};
    std::uniform_real_distribution<float> noise{-0.5f, 0.5f};
};

// Counts what arrives and keeps a running checksum of the first channel.
class CountingSink final : public harness::BlockSink {
public:
    void write(const juce::AudioBuffer<float>& block, int frames) override
    {
        // Only channel 0 enters the checksum; the frame count covers whole blocks.
        for (int i = 0; i < frames; ++i) sum += block.getSample(0, i);
        this->frames += frames;
    }
    double sum = 0.0;
    std::int64_t frames = 0;
};

// ru_maxrss is the process's peak resident size, in KiB on Linux; it never falls, so only growth
// past an earlier reading shows up.
long maxResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(Harness, StreamingAndBufferedRendersAgreeBlockForBlock)
{
    CopyingProcessor processor;
    harness::HostHarness host(processor);
    const auto input = harness::identitySignal(84, 9000);
    host.prepare(48000.0, 128);
    const auto buffered = host.render(input, {.seed = 4, .speed = 0.0});
    // The streamed render below uses the same seed and must produce this same number of blocks.
    const auto plannedBlocks = static_cast<std::int64_t>(host.blockSizes().size());

    class Source final : public harness::BlockSource {
    public:
        explicit Source(const juce::AudioBuffer<float>& signal) : input(signal) {}
        void read(juce::AudioBuffer<float>& block, int frames) override
        {
            for (int c = 0; c < block.getNumChannels(); ++c)
                block.copyFrom(c, 0, input, std::min(c, input.getNumChannels() - 1), done, frames);
            done += frames;
        }
        const juce::AudioBuffer<float>& input;
        int done = 0;
    } source(input);
    class Sink final : public harness::BlockSink {
    public:
        explicit Sink(juce::AudioBuffer<float>& signal) : output(signal) {}
        void write(const juce::AudioBuffer<float>& block, int frames) override
        {
            // The sink copies only the channels its buffer holds and writes each block at the
            // running offset done.
            for (int c = 0; c < output.getNumChannels(); ++c) output.copyFrom(c, done, block, c, 0, frames);
            done += frames;
        }
        juce::AudioBuffer<float>& output;
        int done = 0;
    };
    juce::AudioBuffer<float> streamed(buffered.getNumChannels(), buffered.getNumSamples());
    Sink sink(streamed);
    const auto blocks = host.render(source, sink, input.getNumSamples(), {.seed = 4, .speed = 0.0});
    host.release();

    EXPECT_EQ(blocks, plannedBlocks);
    EXPECT_EQ(sink.done, input.getNumSamples());
    for (int c = 0; c < 84; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ(streamed.getSample(c, i), buffered.getSample(c, i)) << "channel " << c << " frame " << i;
}

TEST_F(Harness, AStreamedRenderDoesNotGrowWithItsLength)
{
    CopyingProcessor processor;
    harness::HostHarness host(processor);
    host.prepare(48000.0, 256);
    NoiseSource warmUpSource;
    CountingSink warmUpSink;
    (void) host.render(warmUpSource, warmUpSink, 48000, {.seed = 2, .speed = 0.0});
    // The plug-in measures FFT plans queued by earlier chains in the background once audio
    // runs: that memory is not the render's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits at most 120 s, so a cache that never drains still lets the test measure.
    while (FFTPlanCache::queued() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long before = maxResidentKiB();

    // A minute of 89 channels: 1 GB if it were held.
    NoiseSource source;
    CountingSink sink;
    const std::int64_t frames = 60 * 48000;
    (void) host.render(source, sink, frames, {.seed = 3, .speed = 0.0});
    host.release();

    EXPECT_EQ(sink.frames, frames);
    // 32 * 1024 KiB is 32 MiB, far below the roughly 1 GB that 2,880,000 frames of 89 float
    // channels would take, so the render must not hold its blocks.
    EXPECT_LT(maxResidentKiB() - before, 32 * 1024) << "resident peak grew by " << (maxResidentKiB() - before) << " KiB";
}

TEST_F(Harness, ALayoutTheProcessorRefusesIsReported)
{
    CopyingProcessor processor;
    harness::HostHarness host(processor);
    // 64 inputs against 25 outputs cannot be mirrored by the copying processor.
    Layout uneven;
    uneven.inputBuses.add(discrete(64));
    uneven.inputBuses.add(juce::AudioChannelSet::disabled());
    uneven.outputBuses.add(discrete(25));
    uneven.outputBuses.add(juce::AudioChannelSet::disabled());
    EXPECT_FALSE(host.setLayout(uneven));
    // The input count stays at 89, so the refused layout was not applied.
    EXPECT_EQ(processor.getTotalNumInputChannels(), 89);
}

}  // namespace
}  // namespace tavrin::test
