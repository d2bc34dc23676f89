// Device supervision turn by turn: fake devices, a clock the test moves, and the processor's
// real chains. Each case checks where the device ends up (open and feeding the current chain,
// or closed unlinked and outside the graph mutex), the input, the timer and stderr.

#include "tests/plugin/SupervisionRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Prepared raw device chain, the host processing.
std::unique_ptr<SupervisionRig> processingRig(int order = -1)
{
    // The host block after prepare makes the host count as processing. The first turn is left to
    // each test.
    auto rig = std::make_unique<SupervisionRig>(order);
    rig->prepare();
    rig->hostBlock();
    return rig;
}

TEST(DeviceSupervision, OpensTheDeviceOnlyOnceTheHostProcessesAndClosesItWhenTheHostStops)
{
    SupervisionRig rig;
    rig.prepare();
    // Preparation alone starts the supervision timer and builds a chain, but the following turn
    // must not create a device until the host has called.
    ASSERT_TRUE(rig.timerRunning());
    ASSERT_NE(rig.chain(), nullptr);

    rig.turn();
    EXPECT_EQ(rig.fates.created, 0) << "no callbacks yet, no device";

    rig.hostBlock();
    rig.turn();
    ASSERT_NE(rig.device(), nullptr);
    EXPECT_TRUE(rig.deviceFeedsChain());
    EXPECT_TRUE(rig.device()->playing);

    // The host stops calling without releasing (an LV2 host never releases): the window of
    // eight blocks closes the device.
    rig.advanceMs(100.0);
    // The device is destroyed, yet the input keeps the array name and the timer keeps running, so
    // a later host block can reopen it.
    rig.turn();
    EXPECT_EQ(rig.device(), nullptr);
    EXPECT_EQ(rig.fates.destroyed, 1);
    EXPECT_EQ(rig.processor->getInput(), arrayName);
    EXPECT_TRUE(rig.timerRunning());

    rig.hostBlock();
    rig.turn();
    EXPECT_TRUE(rig.deviceFeedsChain()) << "callbacks resumed: a new device";
    // created counts every device over the rig's life: the first one plus this reopened one.
    EXPECT_EQ(rig.fates.created, 2);

    // A released processor is not processing, whatever the clock says.
    rig.processor->releaseResources();
    rig.turn();
    EXPECT_EQ(rig.device(), nullptr);

    // Preparing again and a host block bring a third device, and all three must pass the
    // clean-close check.
    rig.prepare();
    rig.hostBlock();
    rig.turn();
    EXPECT_TRUE(rig.deviceFeedsChain());
    EXPECT_EQ(rig.fates.created, 3);
    EXPECT_TRUE(rig.everyDeviceClosedCleanly());
}

TEST(DeviceSupervision, TheOpenedDeviceFeedsTheHostOutputsThroughTheChain)
{
    // Capsule c plays a 1 kHz sine of amplitude 0.01 + 0.001 c; raw outputs must carry each at
    // its own level in capsule order, an order-1 chain must carry a signal at all.
    for (const int order : {-1, 1}) {
        SCOPED_TRACE(testing::Message() << "order " << order);
        // With order -1 each capsule should appear on the output of its own number. With order 1
        // the test checks only that output 0 carries signal.
        auto rig = processingRig(order);
        rig->turn();
        ASSERT_NE(rig->device(), nullptr);
        const int frames = SupervisionRig::defaultBlock;
        // Planar layout: capsule c fills frames samples from c*frames, and inputs holds each
        // capsule's start, as deviceCallback takes them.
        std::vector<float> capsules(static_cast<std::size_t>(frames * DeviceInput::arrayChannels));
        std::vector<const float*> inputs(DeviceInput::arrayChannels);
        const int outputs = rig->processor->getTotalNumOutputChannels();
        std::vector<double> meanSquare(static_cast<std::size_t>(outputs));
        // Only the last 100 of the 300 blocks are measured, which leaves the first 200 for the
        // chain to settle.
        constexpr int blocks = 300, judged = 100;
        for (int b = 0; b < blocks; ++b) {
            for (int c = 0; c < DeviceInput::arrayChannels; ++c) {
                float* samples = capsules.data() + c * frames;
                // Period of 48 samples, which is 1 kHz at 48 kHz. The phase continues across
                // blocks through b*frames + f.
                for (int f = 0; f < frames; ++f)
                    samples[f] = static_cast<float>((0.01 + 0.001 * c) * std::sin(2.0 * M_PI * (b * frames + f) / 48.0));
                inputs[static_cast<std::size_t>(c)] = samples;
            }
            // Device and host on one clock: the device's block arrives just before the host's.
            rig->deviceClock.set(std::chrono::steady_clock::now());
            // Each device period arrives before its host block, so no period should be dropped, as
            // the final droppedPeriods check requires.
            rig->device()->deviceCallback(inputs.data(), DeviceInput::arrayChannels, frames);
            // The host's own input is all zeros, so any output signal came through the device.
            juce::AudioBuffer<float> buffer(rig->processor->getTotalNumInputChannels(), frames);
            buffer.clear();
            juce::MidiBuffer midi;
            rig->processor->processBlock(buffer, midi);
            if (b < blocks - judged) continue;
            for (int c = 0; c < outputs; ++c)
                for (int f = 0; f < frames; ++f)
                    meanSquare[static_cast<std::size_t>(c)] += std::pow(buffer.getSample(c, f), 2) / (judged * frames);
        }
        EXPECT_EQ(rig->device()->droppedPeriods(), 0u);
        if (order < 0) {
            // A sine's RMS is its amplitude over sqrt 2, so sqrt(2*meanSquare) gives the amplitude
            // back. For example, capsule 3 must read 0.013 within 0.0005.
            for (int c = 0; c < DeviceInput::arrayChannels; ++c)
                EXPECT_NEAR(std::sqrt(2.0 * meanSquare[static_cast<std::size_t>(c)]), 0.01 + 0.001 * c, 0.0005)
                    << "capsule " << c;
            // Outputs past the capsule count must be exactly zero.
            for (int c = DeviceInput::arrayChannels; c < outputs; ++c)
                EXPECT_EQ(meanSquare[static_cast<std::size_t>(c)], 0.0) << "channel " << c;
        } else {
            EXPECT_GT(meanSquare[0], 1e-5);
        }
    }
}

TEST(DeviceSupervision, CountsTheHostActiveForEightBlocksAfterItsLatestCallback)
{
    struct Case {
        double rate;
        int block;
    };
    for (const Case c : {Case{48000.0, 256}, Case{44100.0, 67}, Case{96000.0, 1024}}) {
        SCOPED_TRACE(testing::Message() << c.block << " frames at " << c.rate << " Hz");
        // Worked values: 8*256/48000 gives 42.667 ms, 8*67/44100 about 12.154 ms, and 8*1024/96000
        // 85.333 ms.
        const double windowMs = 8.0 * c.block / c.rate * 1e3;
        SupervisionRig rig;
        // The device runs at the case's rate, since a device running at another rate falls back to
        // none, as the fallback test shows.
        rig.runningRate = c.rate;
        rig.prepare(c.rate, c.block);
        rig.hostBlock();
        // The clock stands 0.5 ms before the window's end, then 0.1 ms before it, then 0.1 ms past
        // it. The boundary is thereby pinned within 0.2 ms.
        rig.advanceMs(windowMs - 0.5);
        rig.turn();
        ASSERT_NE(rig.device(), nullptr) << "still inside the window: opened";
        rig.advanceMs(0.4);
        rig.turn();
        EXPECT_NE(rig.device(), nullptr) << "still inside the window: kept";
        rig.advanceMs(0.2);
        rig.turn();
        EXPECT_EQ(rig.device(), nullptr) << "past the window: closed";
        // No host block has arrived since, so a further turn must not create another device.
        rig.turn();
        EXPECT_EQ(rig.fates.created, 1) << "and not reopened";
        EXPECT_TRUE(rig.everyDeviceClosedCleanly());
    }
}

TEST(DeviceSupervision, FallsBackToNoneWithTheReasonOnStderrWhenTheDeviceCannotRun)
{
    struct Case {
        const char* what;
        std::function<void(SupervisionRig&)> arrange;
        std::string stderrText;
    };
    // A thrown std::string or std::exception prints its own text, and any other thrown type prints
    // a fixed line. A failed open and every rate mismatch print one message naming the array.
    const std::vector<Case> cases{
        {"the device cannot be created",
         [](SupervisionRig& rig) {
             rig.onOpen = [](const std::string& name) { throw std::string("Unable to create device " + name); };
         },
         "Unable to create device " + arrayName + "\n"},
        {"the device does not open", [](SupervisionRig& rig) { rig.opens = false; },
         "Unable to start " + arrayName + "\n"},
        {"the device does not offer the host's rate", 
         [](SupervisionRig& rig) {
             // The offered list lacks the rate the host prepared, so the open must fail even
             // though the device would run at the rate it offers.
             rig.offeredRates = {44100.0};
             rig.runningRate = 44100.0;
         },
         "Unable to start " + arrayName + "\n"},
        {"the device runs at another rate", [](SupervisionRig& rig) { rig.runningRate = 44100.0; },
         "Unable to start " + arrayName + "\n"},
        {"opening throws a standard exception",
         [](SupervisionRig& rig) { rig.onOpen = [](const std::string&) { throw std::runtime_error("server gone"); }; },
         "server gone\n"},
        {"opening throws something else", [](SupervisionRig& rig) { rig.onOpen = [](const std::string&) { throw 7; }; },
         "Device supervision failed\n"},
        {"the start throws",
         [](SupervisionRig& rig) { rig.onStart = [] { throw std::string("Unable to start in the middle"); }; },
         "Unable to start in the middle\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SupervisionRig rig;
        c.arrange(rig);
        rig.prepare();
        rig.hostBlock();
        // Capture starts after prepare and hostBlock, so only the turn's output is compared.
        CaptureStderr();
        rig.turn();
        EXPECT_EQ(GetCapturedStderr(), c.stderrText);
        // Every failure ends the same way: input none, no device, no chain, supervision stopped,
        // and as many devices destroyed as created.
        EXPECT_EQ(rig.processor->getInput(), "none");
        EXPECT_EQ(rig.device(), nullptr);
        EXPECT_EQ(rig.chain(), nullptr);
        EXPECT_FALSE(rig.timerRunning());
        EXPECT_EQ(rig.fates.destroyed, rig.fates.created);
        EXPECT_TRUE(rig.everyDeviceClosedCleanly());
    }
}

TEST(DeviceSupervision, ClosesAStalledDeviceAndFallsBackToNoneSilently)
{
    auto rig = processingRig();
    rig->turn();
    ASSERT_NE(rig->device(), nullptr);
    rig->hostBlock();
    rig->turn();
    ASSERT_NE(rig->device(), nullptr) << "a healthy device is left alone";

    rig->device()->playing = false;  // the array was unplugged
    rig->hostBlock();
    CaptureStderr();
    rig->turn();
    // Unlike the failures above, a stall prints nothing.
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(rig->processor->getInput(), "none");
    EXPECT_EQ(rig->device(), nullptr);
    EXPECT_EQ(rig->fates.destroyed, 1) << "closed at once, not left open unlinked";
    EXPECT_FALSE(rig->timerRunning());
    EXPECT_TRUE(rig->everyDeviceClosedCleanly());
}

TEST(DeviceSupervision, KeepsTheInputWhenTheHostPreparesDuringTheStartAndReopensOnTheNextTurn)
{
    struct Case {
        const char* what;
        int block;
    };
    // A re-prepare with the same block size and one that changes it to 512 must both lead to the
    // same outcome.
    for (const Case c : {Case{"same format", SupervisionRig::defaultBlock}, Case{"new block size, rebuilt", 512}}) {
        SCOPED_TRACE(c.what);
        auto rig = processingRig();
        // onStart clears itself so that it fires only on the first start. It then moves the clock
        // and prepares again while the device is starting.
        rig->onStart = [&rig, block = c.block] {
            rig->onStart = nullptr;
            rig->advanceMs(1.0);
            rig->prepare(SupervisionRig::defaultRate, block);
        };
        CaptureStderr();
        rig->turn();
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(rig->processor->getInput(), arrayName);
        EXPECT_EQ(rig->device(), nullptr) << "started for the old preparation: closed";
        EXPECT_EQ(rig->fates.destroyed, 1);
        // Supervision keeps running, so after a host block the next turn opens a device for the
        // new preparation.
        EXPECT_TRUE(rig->timerRunning());

        rig->hostBlock();
        rig->turn();
        ASSERT_TRUE(rig->deviceFeedsChain());
        EXPECT_TRUE(rig->device()->playing);
        EXPECT_TRUE(rig->everyDeviceClosedCleanly());
    }
}

TEST(DeviceSupervision, FeedsOnlyTheChainThatIsCurrentWhenTheNewDeviceIsLinked)
{
    struct Case {
        const char* what;
        std::function<void(ZuroProcessor&)> meanwhile;  // while the device is being created
        std::string input;
        bool deviceChainAfter;
    };
    // deviceChainAfter says whether the case still leaves a device-fed chain. That decides whether
    // the timer keeps running and a later turn can link a new device.
    const std::vector<Case> cases{
        {"the order changed: a new chain", [](ZuroProcessor& p) { p.setOrder(1); }, arrayName, true},
        {"the input became DAW", [](ZuroProcessor& p) { p.setInput("DAW"); }, "DAW", false},
        {"the input became none", [](ZuroProcessor& p) { p.setInput("none"); }, "none", false},
        {"the host released", [](ZuroProcessor& p) { p.releaseResources(); }, arrayName, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rig = processingRig();
        // Runs inside device creation, before linking: linking must notice the change made here
        // and close the device unstarted.
        rig->onOpen = [&rig, &c](const std::string&) {
            rig->onOpen = nullptr;
            c.meanwhile(*rig->processor);
        };
        rig->turn();
        EXPECT_EQ(rig->device(), nullptr);
        EXPECT_EQ(rig->fates.created, 1);
        EXPECT_EQ(rig->fates.started, 0) << "a device for a stale chain is not started";
        EXPECT_EQ(rig->fates.destroyed, 1);
        EXPECT_EQ(rig->processor->getInput(), c.input);
        // The timer stays on exactly where the case leaves a device-fed chain.
        EXPECT_EQ(rig->timerRunning(), c.deviceChainAfter);

        if (c.deviceChainAfter) {
            rig->prepare();
            rig->hostBlock();
            rig->turn();
            EXPECT_TRUE(rig->deviceFeedsChain()) << "the next turn feeds the current chain";
        }
        EXPECT_TRUE(rig->everyDeviceClosedCleanly());
    }
}

TEST(DeviceSupervision, LinksNoDeviceIntoAHostFedChain)
{
    // setInput stores the name before its rebuild: a turn in between finds a device name and
    // the host-fed chain, which the host's own thread pushes into.
    SupervisionRig rig;
    rig.processor->setInput("DAW");
    rig.prepare();
    rig.hostBlock();
    // storeInputOnly sets the name without the rebuild, reproducing the moment between the two
    // steps inside setInput.
    Access::storeInputOnly(*rig.processor, arrayName);
    rig.turn();
    EXPECT_EQ(rig.fates.created, 0);
    EXPECT_EQ(rig.device(), nullptr);
}

TEST(DeviceSupervision, ClosesTheDeviceThatARebuildUnlinkedAndFeedsTheNewChain)
{
    auto rig = processingRig();
    rig->turn();
    ASSERT_TRUE(rig->deviceFeedsChain());

    // setOrder(2) rebuilds the chain away from the open device. The next turn must destroy that
    // device and link a second one to the new chain.
    rig->processor->setOrder(2);
    rig->hostBlock();
    rig->turn();
    EXPECT_EQ(rig->fates.destroyed, 1);
    EXPECT_EQ(rig->fates.created, 2);
    EXPECT_TRUE(rig->deviceFeedsChain());

    // Away from the device: its supervision closes what is left, then ends.
    rig->processor->setInput("DAW");
    EXPECT_TRUE(rig->timerRunning()) << "nothing would close the device";
    rig->turn();
    EXPECT_EQ(rig->device(), nullptr);
    EXPECT_EQ(rig->fates.destroyed, 2);
    // After the close, the next turn finds nothing to supervise and stops the timer.
    rig->turn();
    EXPECT_FALSE(rig->timerRunning());
    EXPECT_TRUE(rig->everyDeviceClosedCleanly());
}

TEST(DeviceSupervision, SkipsATurnWhileTheGraphMutexIsBusy)
{
    auto rig = processingRig();
    {
        // Another thread holds the graph (a rebuild, a preparation).
        std::promise<void> held;
        std::promise<void> done;
        // The holder keeps the graph mutex until done is set, so the turn between the two runs
        // against a held lock.
        std::thread holder([&] {
            const std::lock_guard lock(Access::graphMutex(*rig->processor));
            held.set_value();
            done.get_future().wait();
        });
        held.get_future().wait();
        // Had the turn waited for the mutex, it would deadlock with the holder, which waits for
        // done. The turn must instead give up and create no device.
        rig->turn();
        done.set_value();
        holder.join();
    }
    EXPECT_EQ(rig->fates.created, 0);
    // With the lock free, the next turn opens and links the device as usual.
    rig->turn();
    EXPECT_TRUE(rig->deviceFeedsChain());
}

}  // namespace
}  // namespace tavrin::test
