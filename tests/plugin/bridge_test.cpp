/*
 * Tests BridgeProcessor wired to a ProbeFilter chain: how host channels map into the source and
 * back out of the sink, how short, empty and over-long host blocks are pushed and pulled, and when
 * the latency reported to the host changes. It also checks the real-time rules of processBlock: no
 * waiting on a held graph mutex, no allocation after warm-up, and denormals flushed only inside
 * the call. The last tests cover a preparation that throws, preparing twice, and releasing a graph
 * that is already released. Each test builds its own Rig, wires the probe, prepares, then runs
 * host blocks.
 */
#include "BridgeFixture.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tavrin::test {
namespace {

constexpr double rate = 48000.0;

// Holds a processor with the given input and output counts, the probe chain it drives, and one
// MIDI buffer reused for every call.
struct Rig {
    Rig(int inputs, int outputs) : processor(inputs, outputs) {}
    BridgeProcessor processor;
    ProbeFilter probe;
    juce::MidiBuffer midi;

    // Fills a host buffer from hostBlock, processes it in place and returns it, so the result
    // holds the outputs.
    juce::AudioBuffer<float> run(int hostChannels, int frames)
    {
        auto buffer = hostBlock(hostChannels, frames);
        processor.processBlock(buffer, midi);
        return buffer;
    }
};

// ---- channel mapping ------------------------------------------------------------------------

struct InputMappingCase {
    const char* name;
    int hostInputs;
    int chainChannels;  // what the chain's input insists on (the source's channel count)
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const InputMappingCase& testCase, std::ostream* os) { *os << testCase.name; }

class InputMapping : public testing::TestWithParam<InputMappingCase> {};

TEST_P(InputMapping, HostInputsAreInterleavedIntoTheSourceAndMissingChannelsAreSilent)
{
    const auto& param = GetParam();
    Rig rig(param.hostInputs, param.hostInputs);
    rig.probe.fixedInputChannels = param.chainChannels;
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, 256);
    // The source takes its channel count from the chain's input, not from the host.
    ASSERT_EQ(rig.processor.source.nch, param.chainChannels);

    // A second block of 77 frames, shorter than the prepared 256, must map the same way.
    for (const int frames : {256, 77}) {
        rig.run(param.hostInputs, frames);
        ASSERT_EQ(rig.probe.lastInputFrames, static_cast<std::size_t>(frames));
        ASSERT_EQ(rig.probe.lastInputChannels, static_cast<std::size_t>(param.chainChannels));
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < param.chainChannels; ++c) {
                const float expected = c < param.hostInputs ? hostSample(c, f) : 0.0f;
                // The probe's input is interleaved, so frame f of channel c sits at f times the
                // channel count plus c: with 84 channels, frame 2 of channel 1 is index 169. Host
                // channels past the chain's count are dropped, and source channels past the host's
                // count stay 0.
                ASSERT_EQ(rig.probe.lastInput[static_cast<std::size_t>(f * param.chainChannels + c)], expected)
                    << "frame " << f << " channel " << c;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(HostChannelCounts, InputMapping,
                         testing::Values(InputMappingCase{"TwoIntoEightyFour", 2, 84},
                                         InputMappingCase{"EightySixIntoEightyFour", 86, 84},
                                         InputMappingCase{"EightyFourIntoEightyFour", 84, 84}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OutputMappingCase {
    const char* name;
    int blockChannels;  // K
    int hostOutputs;    // O
    int blockFrames;    // F (the host block has 256)
};

void PrintTo(const OutputMappingCase& testCase, std::ostream* os) { *os << testCase.name; }

class OutputMapping : public testing::TestWithParam<OutputMappingCase> {};

// A host output sample carries the host sample only where the chain's output block has that
// channel and frame, and every other sample must be zero. With 25 channels into 36 outputs,
// channels 25 to 35 are silent. With a 100-frame block, frames 100 to 255 are silent, so the
// host's own input in those frames is not left in the buffer.
TEST_P(OutputMapping, SinkChannelsAreCopiedAndEverythingElseIsSilent)
{
    const auto& param = GetParam();
    constexpr int hostFrames = 256;
    Rig rig(param.hostOutputs, param.hostOutputs);
    rig.probe.outputChannels = param.blockChannels;
    rig.probe.outputFrames = param.blockFrames;
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, hostFrames);

    const auto out = rig.run(param.hostOutputs, hostFrames);
    // The rig has as many inputs as outputs, so every host output channel has a host input behind
    // it.
    const int inputs = param.hostOutputs;
    for (int c = 0; c < param.hostOutputs; ++c)
        for (int f = 0; f < hostFrames; ++f) {
            float expected = 0.0f;
            if (c < param.blockChannels && f < param.blockFrames)
                expected = c < inputs ? hostSample(c, f) : ProbeFilter::marker(static_cast<std::size_t>(c));
            ASSERT_EQ(out.getSample(c, f), expected) << "channel " << c << " frame " << f;
        }
}

INSTANTIATE_TEST_SUITE_P(BlockShapes, OutputMapping,
                         testing::Values(OutputMappingCase{"TwentyFiveIntoThirtySix", 25, 36, 256},
                                         OutputMappingCase{"EightyFourIntoSixtyFour", 84, 64, 256},
                                         OutputMappingCase{"ShortBlockLeavesNoHostInputBehind", 36, 36, 100},
                                         OutputMappingCase{"EmptyBlockIsSilence", 36, 36, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// With nothing wired, the output is silent and no latency is known.
TEST(Bridge, OutputsSilenceWithoutAChain)
{
    Rig rig(4, 4);
    rig.processor.prepare(rate, 64);
    const auto out = rig.run(4, 64);
    EXPECT_EQ(out.getMagnitude(0, 64), 0.0f);
    EXPECT_FALSE(rig.processor.latency.has_value());
}

// ---- block lengths --------------------------------------------------------------------------

TEST(Bridge, AShortHostBlockIsPushedWithItsOwnLengthAndPullsItsOwnDuration)
{
    Rig rig(4, 4);
    rig.probe.deliverOnPush = false;
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, 256);

    const auto out = rig.run(4, 100);
    EXPECT_EQ(rig.probe.lastInputFrames, 100u);
    ASSERT_EQ(rig.probe.requests.size(), 1u);
    // The probe answers pulls only, so one pull is made for the block's own duration, 100 / 48000
    // s, not for the prepared 256 frames.
    EXPECT_DOUBLE_EQ(rig.probe.requests[0], 100.0 / rate);
    for (int c = 0; c < 4; ++c)
        for (int f = 0; f < 100; ++f) ASSERT_EQ(out.getSample(c, f), hostSample(c, f));
}

TEST(Bridge, AnEmptyHostBlockGoesThroughAsAnEmptyBlockWithoutTouchingAnyChannel)
{
    for (const bool deliverOnPush : {true, false}) {
        SCOPED_TRACE(deliverOnPush ? "answers the push" : "answers pulls only");
        Rig rig(4, 4);
        rig.probe.deliverOnPush = deliverOnPush;
        rig.processor.wire(rig.probe);
        rig.processor.prepare(rate, 256);
        rig.run(4, 256);
        // Records the pulls made by the full block before it, so only the empty block's pull is
        // counted.
        const std::size_t pulls = rig.probe.requests.size();

        // A buffer of no samples has no channel data to point at; asking for a write pointer
        // would also mark the buffer as no longer clear.
        juce::AudioBuffer<float> empty(4, 0);
        empty.clear();
        rig.processor.processBlock(empty, rig.midi);
        EXPECT_TRUE(empty.hasBeenCleared()) << "a channel of the empty buffer was fetched for writing";
        EXPECT_EQ(rig.probe.lastInputFrames, 0u) << "the empty block was pushed";
        EXPECT_EQ(rig.probe.lastInputChannels, 4u);
        ASSERT_EQ(rig.probe.requests.size(), pulls + 1) << "and, bringing nothing, pulled";
        // Even the empty block pulls once, for zero seconds.
        EXPECT_EQ(rig.probe.requests.back(), 0.0);
    }
}

TEST(Bridge, AHostBlockLongerThanPreparedGoesThroughInPiecesWithoutLoss)
{
    for (const int hostFrames : {257, 512, 640, 1000}) {
        Rig rig(6, 6);
        rig.processor.wire(rig.probe);
        rig.processor.prepare(rate, 256);
        const auto out = rig.run(6, hostFrames);
        // No piece handed to the chain exceeds the prepared 256 frames, yet every host sample
        // comes back in place, even for 257 frames, one past the prepared size.
        EXPECT_LE(rig.probe.largestBlock, 256u) << hostFrames;
        for (int c = 0; c < 6; ++c)
            for (int f = 0; f < hostFrames; ++f) {
                ASSERT_EQ(out.getSample(c, f), hostSample(c, f)) << hostFrames << " channel " << c << " frame " << f;
            }
    }
}

// ---- push, then pull ------------------------------------------------------------------------

struct PushPullCase {
    const char* name;
    bool fedFromHost;
    bool deliverOnPush;
    std::size_t expectedRequests;
};

void PrintTo(const PushPullCase& testCase, std::ostream* os) { *os << testCase.name; }

class PushThenPull : public testing::TestWithParam<PushPullCase> {};

TEST_P(PushThenPull, PullsOnlyWhenThePushBroughtNoBlock)
{
    const auto& param = GetParam();
    Rig rig(3, 3);
    rig.probe.deliverOnPush = param.deliverOnPush;
    rig.probe.outputChannels = 3;
    rig.processor.wire(rig.probe, param.fedFromHost);
    rig.processor.prepare(rate, 128);

    const auto out = rig.run(3, 96);
    // The push of a 96-frame block either returns a block, and then no pull follows, or returns
    // none, and then one pull for 96 / 48000 s is made. On the last frame, the output is the host
    // sample when the host feeds the chain, and the probe's channel markers otherwise.
    ASSERT_EQ(rig.probe.requests.size(), param.expectedRequests);
    if (param.expectedRequests > 0) {
        EXPECT_DOUBLE_EQ(rig.probe.requests[0], 96.0 / rate);
    }
    for (int c = 0; c < 3; ++c) {
        const float expected = param.fedFromHost ? hostSample(c, 95) : ProbeFilter::marker(static_cast<std::size_t>(c));
        EXPECT_EQ(out.getSample(c, 95), expected) << "channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, PushThenPull,
                         testing::Values(PushPullCase{"PushDelivers", true, true, 0},
                                         PushPullCase{"PushDeliversNothing", true, false, 1},
                                         PushPullCase{"NotFedFromHost", false, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- latency --------------------------------------------------------------------------------

TEST(Bridge, ReportsLatencyWhenKnownAndWhenItMovesByMoreThanAMillisecond)
{
    Rig rig(2, 2);
    rig.probe.latency = 0.0213;
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, 64);
    EXPECT_EQ(rig.processor.getLatencySamples(), 1022);  // 1022.4, truncated

    struct Step {
        std::optional<double> graphLatency;
        int reportedSamples;
    };
    // Each change is measured from the last value reported, not from the previous block, and must
    // exceed 1 ms to be reported. For example, 0.0025 is only 0.4 ms from the reported 0.0021, so
    // it is ignored.
    const Step steps[] = {
        {0.0213, 1022},
        {0.001, 48},          // moved by more than 1 ms
        {0.002, 48},          // moved by exactly 1 ms: not reported
        {0.0021, 100},        // 1.1 ms from the last report: 100.8 samples, truncated
        {std::nullopt, 100},  // unknown: the host keeps the last value
        {0.0025, 100},        // 0.4 ms from the last report
        {0.5, 24000},
    };
    for (const auto& step : steps) {
        rig.probe.latency = step.graphLatency;
        rig.run(2, 64);
        EXPECT_EQ(rig.processor.getLatencySamples(), step.reportedSamples)
            << "graph latency " << step.graphLatency.value_or(-1.0);
    }
}

TEST(Bridge, AWholeNumberOfFramesIsReportedAsThatNumberThoughSecondsRoundItBelow)
{
    // Each of these, divided by the rate and multiplied back, comes out just below itself.
    for (const int frames : {27, 49, 196}) {
        Rig rig(2, 2);
        const double seconds = frames / rate;
        // The case only counts if the round trip really falls below the whole number, which this
        // assertion checks. Truncating would then report one frame too few, for example 48 for 49.
        ASSERT_LT(seconds * rate, frames);
        rig.probe.latency = seconds;
        rig.processor.wire(rig.probe);
        rig.processor.prepare(rate, 64);
        EXPECT_EQ(rig.processor.getLatencySamples(), frames);
    }
}

TEST(Bridge, AnUnknownLatencyAtPreparationIsReportedOnceItBecomesKnown)
{
    Rig rig(2, 2);
    rig.probe.latency = std::nullopt;
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, 64);
    EXPECT_FALSE(rig.processor.latency.has_value());
    rig.run(2, 64);
    EXPECT_FALSE(rig.processor.latency.has_value());
    rig.probe.latency = 0.0105;
    rig.run(2, 64);
    // 0.0105 s at 48000 Hz is 504 samples.
    EXPECT_EQ(rig.processor.getLatencySamples(), 504);
}

// ---- real-time behaviour --------------------------------------------------------------------

TEST(Bridge, AHeldGraphMutexGivesSilenceWithoutWaiting)
{
    Rig rig(4, 4);
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, 64);

    std::promise<void> locked;
    std::promise<void> done;
    // Holds the graph mutex on its own thread until done is set, and signals once it holds it, so
    // the block starts only while the mutex is taken.
    std::thread holder([&] {
        const std::lock_guard lock(rig.processor.graphMutex);
        locked.set_value();
        done.get_future().wait();
    });
    locked.get_future().wait();
    auto buffer = hostBlock(4, 64);
    auto call = std::async(std::launch::async, [&] { rig.processor.processBlock(buffer, rig.midi); });
    // The call runs on a third thread, so a processBlock that blocks fails the test after 20
    // seconds instead of hanging. done is set only afterwards, so the mutex stays held for the
    // whole wait.
    const bool returned = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    done.set_value();
    holder.join();
    call.wait();
    ASSERT_TRUE(returned) << "processBlock waited for the graph mutex";
    EXPECT_EQ(buffer.getMagnitude(0, 64), 0.0f);
    // Besides giving silence, the chain received no input at all.
    EXPECT_EQ(rig.probe.lastInputFrames, 0u);
}

TEST(Bridge, AllocatesNothingPerBlockAfterWarmUp)
{
    Rig rig(84, 84);
    rig.probe.latency = 0.004;
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, 256);
    auto buffer = hostBlock(84, 1024);
    // The warm-up block is 1024 frames, as large as any later one, so the buffer never has to grow
    // in the loop below.
    rig.processor.processBlock(buffer, rig.midi);  // warm-up: first route search, first report

    for (const int frames : {256, 1, 97, 0, 255, 256, 600, 1024, 13}) {
        // The last argument makes the buffer keep its storage, so resizing up to 1024 frames
        // allocates nothing on the test's side. The sizes include 0, 1, and lengths past the
        // prepared 256.
        buffer.setSize(84, frames, false, false, true);
        EXPECT_NO_ALLOCATION(rig.processor.processBlock(buffer, rig.midi));
    }
}

TEST(Bridge, FlushesDenormalsInsideTheCallAndRestoresTheCallersSetting)
{
    constexpr unsigned flushToZeroAndDenormalsAreZero = 0x8040;
    Rig rig(2, 2);
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, 32);

    const unsigned callers = _mm_getcsr();
    // Clears both bits before the call, so the probe's reading inside the audio call shows that
    // the bridge set them itself.
    _mm_setcsr(callers & ~flushToZeroAndDenormalsAreZero);
    const unsigned before = _mm_getcsr();
    rig.run(2, 32);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(callers);

    EXPECT_EQ(rig.probe.fpControlInAudio & flushToZeroAndDenormalsAreZero, flushToZeroAndDenormalsAreZero);
    EXPECT_EQ(after, before);
}

TEST(Bridge, HostBypassIsSilence)
{
    Rig rig(4, 4);
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, 64);
    auto buffer = hostBlock(4, 64);
    // The bypass call outputs silence rather than passing the host input through.
    rig.processor.processBlockBypassed(buffer, rig.midi);
    EXPECT_EQ(buffer.getMagnitude(0, 64), 0.0f);
}

// ---- preparation and release ----------------------------------------------------------------

TEST(Bridge, AFailingPreparationIsReportedAndLeavesTheGraphReleasedAndSilent)
{
    Rig rig(4, 4);
    rig.probe.throwOnPrepare = true;
    rig.processor.wire(rig.probe);

    testing::internal::CaptureStderr();
    // The probe's exception must not escape prepare, and its message goes to stderr ending in a
    // newline.
    EXPECT_NO_THROW(rig.processor.prepare(rate, 64));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("probe refused to prepare"), std::string::npos) << printed;
    EXPECT_EQ(printed.back(), '\n');

    // The sink, both probe ports and the source are all left unprepared, and processing then gives
    // silence.
    EXPECT_FALSE(rig.processor.sink.prepared);
    EXPECT_FALSE(rig.probe.in.prepared);
    EXPECT_FALSE(rig.probe.out.prepared);
    EXPECT_FALSE(rig.processor.source.prepared);
    const auto out = rig.run(4, 64);
    EXPECT_EQ(out.getMagnitude(0, 64), 0.0f);

    // The next preparation that succeeds brings the graph back.
    rig.probe.throwOnPrepare = false;
    rig.processor.prepare(rate, 64);
    EXPECT_EQ(rig.run(4, 64).getSample(3, 63), hostSample(3, 63));
}

TEST(Bridge, PreparingAgainReleasesFirstAndResizesTheSource)
{
    Rig rig(4, 4);
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, 64);
    const int releasesBefore = rig.probe.releases;
    rig.processor.prepare(96000.0, 512);
    EXPECT_GT(rig.probe.releases, releasesBefore);
    // The source buffer holds 512 frames for each of the 4 channels.
    EXPECT_EQ(rig.processor.source.buffer.size(), 512u * 4u);
    EXPECT_EQ(rig.probe.in.fs, 96000.0);
    EXPECT_TRUE(rig.processor.sink.prepared);
}

TEST(Bridge, ReleasingAnUnpreparedBridgeNeitherLocksNorReleases)
{
    Rig rig(4, 4);
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, 64);
    rig.processor.releaseResources();
    const int releases = rig.probe.releases;

    // The mutex is held on this thread while a second release runs on another. If that release
    // tried to take the mutex, it would not return within 20 seconds, and the probe's release
    // count must stay the same.
    const std::lock_guard lock(rig.processor.graphMutex);  // a second release must not wait for it
    auto call = std::async(std::launch::async, [&] { rig.processor.releaseResources(); });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(rig.probe.releases, releases);
}

TEST(Bridge, AReleaseThatWaitedForTheMutexChecksAgainBeforeReleasing)
{
    Rig rig(4, 4);
    rig.processor.wire(rig.probe);
    rig.processor.prepare(rate, 64);

    std::future<void> waiting;
    int releasesByOther = 0;
    int releasesAfterOther = 0;
    {
        // The release started here passes its unlocked prepared check and then waits for this
        // lock. Meanwhile the test acts as another host thread: it marks the sink unprepared and
        // releases every linked node itself. When the lock is dropped, the waiting release must
        // see that the sink is unprepared and release nothing more.
        std::unique_lock lock(rig.processor.graphMutex);
        waiting = std::async(std::launch::async, [&] { rig.processor.releaseResources(); });
        // Give the call time to pass the unlocked check; the outcome must not depend on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int before = rig.probe.releases;
        rig.processor.sink.prepared = false;  // another host thread released the graph meanwhile
        for (auto* node : rig.processor.sink.links) node->release(&rig.processor.sink);
        releasesAfterOther = rig.probe.releases;
        releasesByOther = releasesAfterOther - before;
    }
    waiting.get();
    EXPECT_GT(releasesByOther, 0);
    EXPECT_EQ(rig.probe.releases, releasesAfterOther) << "released a graph that was no longer prepared";
}

}  // namespace
}  // namespace tavrin::test
