// Device supervision on a real message thread while a host thread destroys the processor, as
// an LV2 host does: the destruction waits out a supervision turn in progress, and no turn runs
// after it.

#include "graph/buffertracker.h"
#include "tests/plugin/SupervisionRig.h"
#include "tools/harness/MessageThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

TEST(DeviceSupervisionThreads, DestroyingTheProcessorOnAHostThreadWaitsOutARunningTurn)
{
    harness::MessageThread messages;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::atomic<int> opensStarted{0};
        std::atomic<bool> openFinished{false};
        std::promise<void> inTurn;
        bool signalled = false;

        ZuroProcessor::Environment environment;
        environment.listArrays = [] { return std::vector<std::string>{arrayName}; };
        // A frozen clock: the host stays active for as long as the test needs.
        environment.nowNanos = [] { return std::int64_t{1'000'000'000'000}; };
        environment.postToMessageThread = [](std::function<void()> call) {
            juce::MessageManager::callAsync(std::move(call));
        };
        ManualClock deviceClock;
        environment.openDevice = [&](const std::string&) -> std::unique_ptr<DeviceInput> {
            opensStarted.fetch_add(1);
            if (!std::exchange(signalled, true)) inTurn.set_value();
            // Long enough for the host thread to run into the destruction meanwhile.
            std::this_thread::sleep_for(100ms);
            openFinished.store(true);
            return std::make_unique<FakeDevice>(deviceClock);
        };

        auto processor = std::make_unique<ZuroProcessor>(std::move(environment));
        processor->setOrder(-1);
        processor->setRateAndBufferSizeDetails(48000.0, 256);
        processor->prepareToPlay(48000.0, 256);
        juce::AudioBuffer<float> buffer(processor->getTotalNumInputChannels(), 256);
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);

        ASSERT_EQ(inTurn.get_future().wait_for(10s), std::future_status::ready) << "the timer never ran";
        processor.reset();
        EXPECT_TRUE(openFinished.load()) << "the processor died under a running turn";

        const int opensAtDestruction = opensStarted.load();
        std::this_thread::sleep_for(500ms);  // more than two timer periods
        EXPECT_EQ(opensStarted.load(), opensAtDestruction) << "a turn ran after the destruction";
    }
}

TEST(DeviceSupervisionThreads, TurnsThatFindTheDeviceRunningNeverSilenceAHostBlock)
{
    // The audio callback only tries the graph mutex and is silent for a block it cannot take
    // it; the chain's tracker then misses that request. Turns run back to back here while the
    // host processes: every host block must still reach the tracker.
    SupervisionRig rig;
    rig.prepare();
    rig.hostBlock();
    rig.turn();
    ASSERT_TRUE(rig.deviceFeedsChain());
    BufferTracker* tracker = rig.chain()->getBufferTracker();
    ASSERT_NE(tracker, nullptr);

    constexpr int blocks = 20000;
    const std::uint64_t before = tracker->requests.load();
    std::atomic<bool> hostDone{false};
    std::thread host([&] {
        for (int i = 0; i < blocks; ++i) rig.hostBlock();
        hostDone.store(true);
    });
    int turns = 0;
    while (!hostDone.load()) {
        rig.turn();
        ++turns;
    }
    host.join();
    EXPECT_EQ(tracker->requests.load() - before, static_cast<std::uint64_t>(blocks)) << "after " << turns << " turns";
    EXPECT_TRUE(rig.deviceFeedsChain());
    EXPECT_EQ(rig.fates.created, 1);
}

}  // namespace
}  // namespace tavrin::test
