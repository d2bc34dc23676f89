// The buffer tracker with real threads: the device's I/O thread pushing, the host's audio
// thread requesting, the message thread preparing, releasing and restarting, and a plot
// reading the history rings. Correctness only, with generous time-outs; run under
// ThreadSanitizer as well.

#include "graph/buffertracker.h"

#include "support/TrackerRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// Reads everything the plots read, without a lock, until told to stop.
class PlotReader {
public:
    explicit PlotReader(const BufferTracker& t) : tracker(t), thread([this] { run(); }) {}
    ~PlotReader()
    {
        stop.store(true);
        thread.join();
    }
    std::atomic<std::size_t> reads{0};

private:
    void run()
    {
        while (!stop.load()) {
            double sum = tracker.hostPeriod.load() + static_cast<double>(tracker.requests.load());
            const auto& window = tracker.lagQuantiles;
            for (std::size_t k = window.removed(), end = window.added(); k < end; ++k) sum += window.windowValue(k);
            for (std::size_t k = 0; k < tracker.quantileHistory.size(); ++k) sum += tracker.quantileHistory.load(k);
            for (std::size_t k = 0; k < tracker.latencyHistory.size(); ++k) sum += tracker.latencyHistory.load(k);
            for (std::size_t k = 0; k < tracker.fillHistory.size(); ++k)
                sum += static_cast<double>(tracker.fillHistory.load(k));
            sum += static_cast<double>(tracker.fifo.writer.count.load() + tracker.fifo.reader.count.load());
            if (!std::isnan(sum)) reads.fetch_add(1);
            std::this_thread::yield();
        }
    }

    const BufferTracker& tracker;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Host requests exactly one device block per request, on a clock shared with the device.
// With a latency offset of minus one device period (plus half a frame, against rounding) the
// target is the end of the data written, so a request made before its device block has
// arrived must wait for it.
struct LateDataRig {
    static RigSettings settings()
    {
        RigSettings s;
        s.hostFrames = 200;
        s.latencyOffset = -191.5 / 48000.0;
        return s;
    }
    LateDataRig() : rig(settings())
    {
        for (int j = 0; j < warmUp; ++j) {
            rig.pushDeviceBlock(time(j));
            rig.request(time(j), period);
        }
        rig.clock.realWaitStretch = 2500.0;  // half a host period becomes 5 s
        rig.host.resetCounts();
    }
    [[nodiscard]] double time(std::int64_t j) const { return static_cast<double>(j) * period; }

    // The host side: one request per block from `warmUp` on; `deliver(i, j)` runs on the device
    // thread for request number i and block j while the request is made. Stops at the first
    // request that does not deliver the whole block.
    template <typename Deliver>
    void run(int requests, Deliver deliver)
    {
        std::atomic<std::int64_t> requested{warmUp - 1};  // index of the block requested
        std::atomic<std::int64_t> delivered{warmUp - 1};
        std::atomic<bool> abandon{false};
        std::thread device([&] {
            for (std::int64_t j = warmUp; j < warmUp + requests; ++j) {
                requested.wait(j - 1);
                if (abandon.load()) return;
                deliver(j - warmUp, j);
                delivered.store(j);
                delivered.notify_all();
            }
        });
        for (std::int64_t j = warmUp; j < warmUp + requests; ++j) {
            rig.clock.set(at(time(j)));
            requested.store(j);
            requested.notify_all();
            rig.host.requestAudio(period, nullptr);
            delivered.wait(j - 1);
            const bool whole = rig.host.lastFrames == 192u && rig.tracker.latencyEstimate != DBL_MAX;
            EXPECT_TRUE(whole) << "request " << j << " delivered " << rig.host.lastFrames << " frames";
            if (!whole) break;
        }
        abandon.store(true);
        requested.store(warmUp + requests);
        requested.notify_all();
        device.join();
    }

    static constexpr int warmUp = 300;
    const double period = 192 / 48000.0;
    TrackerRig rig;
};

TEST(BufferTrackerThreads, ARequestWaitingForLateDeviceDataWakesWhenItArrives)
{
    // The device delivers each block only once the request waits for it (the moment a lost
    // wake-up would strike); every request must then deliver the whole block.
    LateDataRig late;
    TrackerRig& rig = late.rig;
    PlotReader plot(rig.tracker);
    constexpr int requests = 300;
    late.run(requests, [&](std::int64_t, std::int64_t j) {
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (!rig.clock.waiting.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        rig.pushDeviceBlock(late.time(j));
    });
    EXPECT_EQ(rig.clock.waits, static_cast<std::size_t>(requests));
    EXPECT_EQ(rig.host.frames, static_cast<std::size_t>(requests) * 192u);
    EXPECT_EQ(rig.host.skips + rig.host.repeats + rig.host.corruptFrames, 0u);
}

TEST(BufferTrackerThreads, DeviceBlocksArrivingAtRandomMomentsAroundARequestAreAllDelivered)
{
    LateDataRig late;
    TrackerRig& rig = late.rig;
    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMicroseconds(0, 300);
    constexpr int requests = 300;
    std::vector<int> delays(requests);
    for (int& d : delays) d = delayMicroseconds(random);
    late.run(requests, [&](std::int64_t i, std::int64_t j) {
        std::this_thread::sleep_for(std::chrono::microseconds(delays[static_cast<std::size_t>(i)]));
        rig.pushDeviceBlock(late.time(j));
    });
    EXPECT_EQ(rig.host.frames, static_cast<std::size_t>(requests) * 192u);
    EXPECT_EQ(rig.host.skips + rig.host.repeats + rig.host.corruptFrames, 0u);
}

// Device and host on their own threads, copying into and out of a FIFO of ten device blocks at
// the same time. The device stamps block j at j periods and runs up to five blocks ahead of the
// host; request r is made at r periods once r blocks are in. The lag is then the same whatever
// the device got ahead (-1 period), so every request reads exactly the r-th block's frames.
struct LockstepRig {
    static RigSettings settings()
    {
        RigSettings s;
        s.deviceFrames = 1920;  // 0.4 s of FIFO = 10 blocks
        s.hostFrames = 1928;
        s.latencyOffset = 0.5 / 48000.0;  // half a frame behind, against rounding of the times
        return s;
    }
    LockstepRig() : rig(settings()) {}

    // `onRequestDone(r)` runs on the message thread after request r; `rejected(j)` says whether
    // device block j arrives with the wrong width.
    template <typename OnRequestDone, typename Rejected>
    void run(std::int64_t requests, OnRequestDone onRequestDone, Rejected rejected)
    {
        std::atomic<std::int64_t> pushed{0}, done{0};
        std::thread device([&] {
            for (std::int64_t j = 0; j < requests + 5; ++j) {
                // Relaxed, and no futex wait: the pacing itself must not order the host's copies
                // before the device's writes; only the tracker may.
                while (done.load(std::memory_order_relaxed) < j - 5) std::this_thread::yield();
                if (rejected(j)) {
                    rig.device.timestamp(at(time(j)), nullptr);
                    rig.pushFrames(1920, 2);
                } else {
                    rig.pushDeviceBlock(time(j));
                }
                pushed.store(j + 1);
                pushed.notify_all();
            }
        });
        for (std::int64_t r = 1; r <= requests; ++r) {
            for (std::int64_t p = pushed.load(); p < r; p = pushed.load()) pushed.wait(p);
            rig.request(time(r), period);
            done.store(r, std::memory_order_relaxed);
            onRequestDone(r);
        }
        device.join();
    }
    [[nodiscard]] double time(std::int64_t j) const { return static_cast<double>(j) * period; }

    const double period = 1920 / 48000.0;
    TrackerRig rig;
};

TEST(BufferTrackerThreads, TheFifoWrapsManyTimesWhileDeviceAndHostCopyAtOnce)
{
    // The device rewrites slots the host read one lap earlier: ThreadSanitizer checks that
    // those reads are ordered before the rewrite.
    LockstepRig lockstep;
    TrackerRig& rig = lockstep.rig;
    ASSERT_EQ(rig.tracker.fifoCapacity(), 10u * 1920u * 3u);
    constexpr std::int64_t requests = 2000;  // 200 laps
    lockstep.run(requests, [](std::int64_t) {}, [](std::int64_t) { return false; });
    EXPECT_EQ(rig.host.frames, static_cast<std::size_t>(requests) * 1920u);
    EXPECT_EQ(rig.host.skips + rig.host.repeats + rig.host.corruptFrames + rig.host.silentFrames, 0u);
    EXPECT_EQ(rig.clock.waits, 0u);
}

TEST(BufferTrackerThreads, BlocksDroppedFromTheMessageThreadOrRejectedLeaveSilenceAndNoSkip)
{
    LockstepRig lockstep;
    TrackerRig& rig = lockstep.rig;
    constexpr std::int64_t requests = 1500;
    lockstep.run(
        requests,
        [&](std::int64_t r) {
            if (r == 500) rig.tracker.dropInput.fetch_add(1);
            if (r == 1000) rig.tracker.dropInput.fetch_add(2);
        },
        [](std::int64_t j) { return j == 700; });
    EXPECT_EQ(rig.host.silentFrames, 4u * 1920u);
    EXPECT_EQ(rig.tracker.rejectedBlocks.load(), 1u);
    EXPECT_EQ(rig.host.skips + rig.host.repeats + rig.host.corruptFrames, 0u);
    EXPECT_EQ(rig.host.frames, static_cast<std::size_t>(requests) * 1920u);
}

TEST(BufferTrackerThreads, ARequestNeverSeesADeviceTimeOlderThanTheCountItRead)
{
    // Time k is k microseconds; a slot claimed before its time is written would show the
    // time of the block one ring length earlier.
    BufferTracker tracker;
    tracker.in.setFs(48000.0, nullptr);
    tracker.in.setN(192, nullptr);
    tracker.in.setNch(1, nullptr);
    tracker.prepare(&tracker.in);
    ASSERT_EQ(tracker.deviceTimes.size(), 100u);
    constexpr std::size_t blocks = 200000;
    std::thread device([&] {
        for (std::size_t k = 0; k < blocks; ++k) tracker.timestamp(at(1e-6 * static_cast<double>(k)), &tracker.in);
    });
    std::size_t stale = 0, checks = 0;
    for (std::size_t seen = 0; seen < blocks;) {
        seen = tracker.deviceTimes.written();
        if (seen == 0) continue;
        const TimePoint latest = tracker.latestDeviceTime(seen);
        if (latest < at(1e-6 * static_cast<double>(seen - 1)) - 100ns) ++stale;
        ++checks;
    }
    device.join();
    EXPECT_EQ(stale, 0u) << "of " << checks;
}

TEST(BufferTrackerThreads, TheDevicePushingDuringPrepareReleaseAndRestartsStaysInBounds)
{
    // The message thread re-prepares with changing block lengths and widths (including none,
    // as before the device's block length is known), releases, restarts and forgets the
    // FIFO, while the device thread pushes blocks of several shapes.
    BufferTracker tracker;
    AudioSource device;
    AudioSink host;
    connect(device, tracker);
    connect(tracker, host);
    device.setFs(48000.0, nullptr);
    host.setN(256, nullptr);
    PlotReader plot(tracker);

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> pushed{0};
    std::thread deviceThread([&] {
        const std::size_t shapes[][2] = {{192, 3}, {64, 3}, {192, 84}, {77, 84}, {4000, 84}};
        std::vector<float> samples(4000 * 84, 0.5f);
        for (std::size_t k = 0; !stop.load(); ++k) {
            const auto& shape = shapes[k % 5];
            // Directly into the tracker: the port sink's stored view is not part of this test.
            tracker.timestamp(std::chrono::steady_clock::now(), &tracker.in);
            tracker.audio({samples.data(), {shape[0], shape[1]}}, &tracker.in);
            pushed.fetch_add(1);
            std::this_thread::yield();
        }
    });

    const int lengths[] = {192, 0, 64, 192, 1024};
    const int widths[] = {3, 84};
    for (int round = 0; round < 150; ++round) {
        device.setN(lengths[round % 5], nullptr);
        device.setNch(widths[round % 2], nullptr);
        device.prepare(nullptr);
        tracker.dropInput.fetch_add(1);
        tracker.resetTimers();
        if (round % 3 == 0) tracker.resetFifoCounts();
        if (round % 4 == 0) device.release(nullptr);
        std::this_thread::yield();
    }
    // The last round leaves the tracker prepared for 84 channels: once the pending input drops
    // are used up, the 3-channel shapes meet it, however the threads were scheduled so far.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tracker.rejectedBlocks.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    stop.store(true);
    deviceThread.join();
    EXPECT_GT(pushed.load(), 0u);
    EXPECT_GT(tracker.rejectedBlocks.load(), 0u);

    // Still sound afterwards: a block of the prepared shape lands where the reader expects it.
    device.setN(192, nullptr);
    device.setNch(3, nullptr);
    device.prepare(nullptr);
    tracker.resetFifoCounts();
    tracker.dropInput.store(0);
    std::vector<float> block(192 * 3);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
    tracker.audio({block.data(), {192, 3}}, &tracker.in);
    ASSERT_EQ(tracker.fifo.writer.count.load(), block.size());
    for (std::size_t i = 0; i < block.size(); ++i) ASSERT_EQ(tracker.fifo.writer.storage[i], block[i]);
}

}  // namespace
}  // namespace tavrin::test
