// The device thread pushes into a chain while the message thread links, prepares, releases,
// re-prepares, unlinks and destroys it: the quiesce mutex must keep every push off storage
// that is being resized or freed (ASan) and off every unguarded field (TSan). A period that
// finds the mutex held is dropped, and the next block starts afresh.

#include "DeviceRig.h"
#include "support/TrackerRig.h"

#include "graph/buffertracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>

namespace tavrin::test {
namespace {

// The device's consumer as the input chains build it: a buffer tracker behind the device.
struct Chain {
    explicit Chain(int deviceFrames)
    {
        tracker.in.setFs(48000.0, nullptr);
        tracker.in.setN(deviceFrames, nullptr);
        tracker.in.setNch(DeviceInput::arrayChannels, nullptr);
        tracker.out.setN(256, nullptr);
        // A FIFO of a few periods: what is resized and freed matters here, not its length, and
        // zeroing 0.4 s of 84 channels in each of hundreds of preparations took minutes under TSan.
        tracker.bufferUnitSeconds = 0.02f;
    }
    BufferTracker tracker;
};

TEST(DeviceInputThreads, GraphChangesWhileTheDeviceThreadPushesAreQuiesced)
{
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    SteadyTrackerClock clock;
    FakeDevice device(clock, {48000.0});
    ASSERT_TRUE(device.start());

    std::vector<std::vector<float>> rows(DeviceInput::arrayChannels, std::vector<float>(2048, 0.25f));
    std::vector<const float*> inputs;
    for (auto& row : rows) inputs.push_back(row.data());

    std::atomic<bool> running{true};
    std::atomic<long> callbacks{0};
    std::thread deviceThread([&] {
        const int periods[] = {256, 64, 191, 2048, 192};
        for (std::size_t i = 0; running.load(std::memory_order_relaxed); ++i) {
            device.deviceCallback(inputs.data(), DeviceInput::arrayChannels, periods[i % 5]);
            callbacks.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });

    const int blockLengths[] = {192, 64, 1024, 191};
    for (int round = 0; round < 300; ++round) {
        auto chain = std::make_unique<Chain>(blockLengths[random() % 4]);
        device.link(chain->tracker.in);
        {
            // A prepare flood started on the chain's side reaches the device last.
            const auto lock = device.quiesce();
            chain->tracker.prepare(nullptr);
        }
        std::this_thread::yield();
        switch (random() % 3) {
        case 0:
            device.release(nullptr);
            device.prepare(nullptr);
            break;
        case 1: {
            const auto lock = device.quiesce();
            chain->tracker.release(nullptr);
            chain->tracker.in.setN(blockLengths[random() % 4], nullptr);
            chain->tracker.prepare(nullptr);
            break;
        }
        default:
            break;
        }
        std::this_thread::yield();
        if (random() % 2 == 0) {
            device.unlink(chain->tracker.in);
            chain.reset();
        } else {
            const auto lock = device.quiesce();
            chain.reset();
        }
    }
    running = false;
    deviceThread.join();
    EXPECT_TRUE(device.links.empty());
    EXPECT_GT(callbacks.load(), 0);
    EXPECT_LT(device.droppedPeriods(), static_cast<std::uint64_t>(callbacks.load())) << "some periods got through";

    // After all that, a new chain gets whole blocks from the first frame of a period.
    AudioSink port;
    BlockLog log;
    port.setFs(48000.0, nullptr);
    port.setN(192, nullptr);
    AudioNodeBase::link(port, log);
    device.link(port);
    device.prepare(nullptr);
    device.deviceCallback(inputs.data(), DeviceInput::arrayChannels, 192);
    ASSERT_EQ(log.blockFrames.size(), 1u);
    EXPECT_TRUE(std::all_of(log.samples.begin(), log.samples.end(), [](float v) { return v == 0.25f; }));
    std::printf("%ld callbacks, %llu dropped while the graph changed\n", callbacks.load(),
                static_cast<unsigned long long>(device.droppedPeriods()));
}

TEST(DeviceInputQuiesce, APeriodArrivingWhileTheGraphChangesIsDroppedAndTheNextBlockStartsFresh)
{
    Rig rig;
    rig.period(100);  // 100 frames carried
    // Hold the mutex on another thread, as the message thread would, and call back here.
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        const auto lock = rig.device.quiesce();
        held = true;
        while (!done) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    const auto dropsBefore = rig.device.droppedPeriods();
    const auto blocksBefore = rig.log.blockFrames.size();
    rig.period(256);
    done = true;
    holder.join();
    EXPECT_EQ(rig.device.droppedPeriods(), dropsBefore + 1);
    EXPECT_EQ(rig.log.blockFrames.size(), blocksBefore);

    // After the gap a stream break goes ahead of the next block, which starts at the first frame
    // of the next period.
    const std::int64_t first = rig.signal.position;
    rig.period(192);
    ASSERT_EQ(rig.log.blockFrames.size(), blocksBefore + 1);
    EXPECT_EQ(rig.log.breaksBeforeBlock, std::vector<std::size_t>{blocksBefore});
    EXPECT_EQ(rig.device.streamBreaks(), 1u);
    const std::size_t start = blocksBefore * 192;
    for (std::size_t c = 0; c < 84; ++c) EXPECT_EQ(rig.log.at(start, c), frameSample(first, c));
}

}  // namespace
}  // namespace tavrin::test
