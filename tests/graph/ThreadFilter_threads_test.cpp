// The ThreadFilter with its worker running: exact delivery, overflow, stopping, re-preparing
// and destruction while the worker is busy. Run under ThreadSanitizer; every wait has a
// generous time-out and nothing depends on speed.

#include "graph/ParPool.h"
#include "graph/ThreadFilter.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/SpyNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

bool waitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Downstream node that keeps copies of everything pushed into it, can hold the pushing thread
// at a gate, and notes any preparation or release that overlaps a push.
class Recorder : public AudioNode {
public:
    void audio(mtrixref<float, 2> block, AudioNodeBase*) override
    {
        pushing.fetch_add(1);
        if (!gateOpen.load()) {
            atGate = true;
            gateOpen.wait(false);
        }
        {
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), block.data, block.data + block.size());
            blockFrames.push_back(block.dim[0]);
            if (lostFrames != nullptr) lostSeen.push_back(lostFrames->load(std::memory_order_acquire));
            if (block.data >= senderBegin && block.data < senderEnd) pushedSendersStorage = true;
        }
        blocks.fetch_add(1);
        frames.fetch_add(block.dim[0]);
        pushing.fetch_sub(1);
    }
    void prepare(AudioNodeBase* caller) override
    {
        if (pushing.load() != 0) floodDuringPush = true;
        prepared = true;
        floodPrepare(caller);
    }
    void release(AudioNodeBase* caller) override
    {
        if (pushing.load() != 0) floodDuringPush = true;
        AudioNode::release(caller);
    }

    void closeGate()
    {
        atGate = false;
        gateOpen = false;
    }
    void openGate()
    {
        gateOpen = true;
        gateOpen.notify_all();
    }
    std::vector<float> copySamples()
    {
        std::lock_guard lock(mutex);
        return samples;
    }
    std::vector<std::size_t> copyBlockFrames()
    {
        std::lock_guard lock(mutex);
        return blockFrames;
    }
    std::vector<std::uint64_t> copyLostSeen()
    {
        std::lock_guard lock(mutex);
        return lostSeen;
    }

    std::atomic<bool> gateOpen{true};
    std::atomic<bool> atGate{false};
    std::atomic<int> pushing{0};
    std::atomic<bool> floodDuringPush{false};
    std::atomic<std::size_t> blocks{0};
    std::atomic<std::size_t> frames{0};
    std::atomic<bool> pushedSendersStorage{false};
    const float* senderBegin = nullptr;
    const float* senderEnd = nullptr;
    // When set, each push notes the dropped frames the filter has counted by then.
    const std::atomic<std::uint64_t>* lostFrames = nullptr;

private:
    std::mutex mutex;  // guards samples and blockFrames (worker writes, test thread copies)
    std::vector<float> samples;
    std::vector<std::size_t> blockFrames;
    std::vector<std::uint64_t> lostSeen;
};

struct Chain {
    Chain(float seconds, double fs, int n, int nch, ParPool* pool = nullptr) : filter(pool), channels(nch)
    {
        filter.bufferSeconds = seconds;
        connect(up, filter);
        connect(filter, recorder);
        up.setFs(fs, nullptr);
        up.setN(n, nullptr);
        up.setNch(nch, nullptr);
        up.prepare(nullptr);
    }
    // Sends `frames` frames whose samples all equal `value`, from one reused sender buffer.
    void send(std::size_t frames, float value)
    {
        sender.assign(frames * static_cast<std::size_t>(channels), value);
        up.audio({sender.data(), {frames, static_cast<std::size_t>(channels)}}, nullptr);
    }
    test::SpyNode up{1 << 14};  // records every push without growing
    ThreadFilter filter;
    Recorder recorder;
    int channels;
    std::vector<float> sender;
};

class ThreadFilterDelivery : public ::testing::TestWithParam<float> {};

TEST_P(ThreadFilterDelivery, DeliversExactlyTheInputAcrossRandomBlockSizes)
{
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    constexpr int n = 64, nch = 3;
    Chain c(GetParam(), 48000.0, n, nch);
    c.filter.startThread();
    ASSERT_TRUE(c.filter.threadRunning());

    // The sender writes every block into the same storage, as a source does.
    std::vector<float> sender(2 * n * nch);
    c.recorder.senderBegin = sender.data();
    c.recorder.senderEnd = sender.data() + sender.size();
    std::uniform_int_distribution<std::size_t> blockFrames(1, 2 * n);
    std::vector<float> expected;
    float next = 0.0f;
    for (int b = 0; b < 3000; ++b) {
        const std::size_t frames = b % 50 == 49 ? 0 : blockFrames(random);
        const std::size_t floats = frames * nch;
        for (std::size_t i = 0; i < floats; ++i) sender[i] = next++;
        expected.insert(expected.end(), sender.begin(), sender.begin() + static_cast<std::ptrdiff_t>(floats));
        // Only the sender's pacing keeps the ring from overflowing; the hand-off itself never waits.
        ASSERT_TRUE(waitFor([&] { return c.filter.sampleFifo.writable() >= floats && c.filter.lengthFifo.writable() > 0; }));
        EXPECT_NO_ALLOCATION(c.up.audio({sender.data(), {frames, nch}}, nullptr));
        if (b % 7 == 0) std::fill(sender.begin(), sender.end(), -1.0f);  // the sender reuses its storage at once
    }
    ASSERT_TRUE(waitFor([&] { return c.recorder.frames.load() * nch == expected.size(); }));
    c.filter.stopThread();

    EXPECT_EQ(c.filter.droppedBlocks(), 0u);
    EXPECT_EQ(c.recorder.copySamples(), expected) << "lost, repeated or torn samples";
    EXPECT_FALSE(c.recorder.pushedSendersStorage.load()) << "the worker must read its own copy";
}

INSTANTIATE_TEST_SUITE_P(HandOffRingAndBuffer, ThreadFilterDelivery, ::testing::Values(0.0f, 0.01f));

TEST(ThreadFilterThreads, ABlockRunningPastTheEndOfTheRingArrivesAsTwoBlocks)
{
    ParPool pool(64, 1);
    Chain c(0.25f, 48000.0, 96, 84, &pool);
    ASSERT_EQ(c.filter.sampleFifo.capacity(), 1008000u);
    c.filter.startThread();

    for (int b = 0; b < 124; ++b) c.send(96, 1.0f);
    c.send(86, 1.0f);  // the ring's write position is now 84·10 floats before its end
    ASSERT_TRUE(waitFor([&] { return c.recorder.blocks.load() == 125; }));
    c.send(96, 2.0f);
    ASSERT_TRUE(waitFor([&] { return c.recorder.blocks.load() == 127; }));
    c.filter.stopThread();

    const auto frames = c.recorder.copyBlockFrames();
    EXPECT_EQ(frames[125], 10u);
    EXPECT_EQ(frames[126], 86u);
    EXPECT_EQ(c.filter.droppedBlocks(), 0u);

    std::vector<EventLog::event> records;
    pool.log.snapshot(records);
    int busy = 0, idle = 0;
    for (const auto& r : records) {
        busy += r.kind == EventLog::busy;
        idle += r.kind == EventLog::idle;
        if (r.kind != 0) {
            EXPECT_EQ(r.thread, 0) << "the worker logs in the host thread's row";
        }
    }
    EXPECT_GT(busy, 0);
    EXPECT_EQ(busy, idle);
}

TEST(ThreadFilterThreads, AFullRingDropsWholeBlocksAndPushesTheirSilenceInTheirPlace)
{
    constexpr int n = 16, nch = 2;
    Chain c(0.0f, 100.0, n, nch);  // the hand-off time is less than 4 blocks here: room for 4 blocks of 16 frames
    c.recorder.lostFrames = &c.filter.droppedFrames();
    c.filter.startThread();
    c.recorder.closeGate();
    c.send(n, 1.0f);
    ASSERT_TRUE(waitFor([&] { return c.recorder.atGate.load(); }));  // held inside its push

    c.send(n, 2.0f);
    c.send(n, 3.0f);
    c.send(n, 4.0f);
    c.send(n, 5.0f);          // no room left: dropped
    c.send(4 * n + 1, 6.0f);  // larger than the whole ring: refused
    EXPECT_EQ(c.filter.droppedBlocks(), 2u);
    EXPECT_EQ(c.filter.droppedFrames().load(), 0u) << "counted when their silence is pushed";

    c.recorder.openGate();
    ASSERT_TRUE(waitFor([&] { return c.recorder.blocks.load() == 4; }));
    c.send(n, 7.0f);  // room again: the gap goes first, as silence of its length
    constexpr std::size_t gap = n + 4 * n + 1;
    ASSERT_TRUE(waitFor([&] { return c.recorder.frames.load() == 5 * n + gap; }));
    c.filter.stopThread();

    std::vector<float> expected;
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) expected.insert(expected.end(), n * nch, v);
    expected.insert(expected.end(), gap * nch, 0.0f);
    expected.insert(expected.end(), n * nch, 7.0f);
    EXPECT_EQ(c.recorder.copySamples(), expected);
    const auto lostSeen = c.recorder.copyLostSeen();
    ASSERT_FALSE(lostSeen.empty());
    EXPECT_EQ(lostSeen.back(), gap) << "counted before the block after the gap";
    EXPECT_EQ(lostSeen[lostSeen.size() - 2], 0u) << "and after its silence";
    EXPECT_EQ(c.filter.droppedFrames().load(), gap);
}

// Offline the host waits anyway: a block goes downstream on the delivering thread before
// `audio` returns, after whatever the worker still held, and nothing is dropped however far the
// host runs ahead. Back in real time the worker takes over where it left off.
TEST(ThreadFilterThreads, OfflineBlocksArePushedOnTheDeliveringThreadAfterTheWorkersQueue)
{
    constexpr int n = 16, nch = 2;
    Chain c(0.0f, 100.0, n, nch);  // room for 4 blocks
    c.filter.startThread();
    c.recorder.closeGate();
    c.send(n, 1.0f);
    ASSERT_TRUE(waitFor([&] { return c.recorder.atGate.load(); }));
    c.send(n, 2.0f);
    c.send(n, 3.0f);

    c.filter.setNonRealtime(true);
    std::thread host([&] {
        c.send(n, 4.0f);  // waits for the two queued blocks
        for (int b = 0; b < 20; ++b) c.send(n, 5.0f);
    });
    c.recorder.openGate();
    host.join();
    EXPECT_EQ(c.recorder.blocks.load(), 24u) << "every block pushed before audio returned";
    c.filter.setNonRealtime(false);
    c.send(n, 6.0f);
    ASSERT_TRUE(waitFor([&] { return c.recorder.blocks.load() == 25; }));
    c.filter.stopThread();

    std::vector<float> expected;
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) expected.insert(expected.end(), n * nch, v);
    expected.insert(expected.end(), 20 * n * nch, 5.0f);
    expected.insert(expected.end(), n * nch, 6.0f);
    EXPECT_EQ(c.recorder.copySamples(), expected);
    EXPECT_EQ(c.filter.droppedBlocks(), 0u);
}

// Holds the worker inside a push of the block of ones with two more blocks queued behind it.
void holdWorkerWithTwoQueued(Chain& c, int n)
{
    c.recorder.closeGate();
    c.send(static_cast<std::size_t>(n), 1.0f);
    ASSERT_TRUE(waitFor([&] { return c.recorder.atGate.load(); }));
    c.send(static_cast<std::size_t>(n), 2.0f);
    c.send(static_cast<std::size_t>(n), 3.0f);
}

// Runs `operation` on another thread; lets the held worker go once the stop flag is up.
void runWhileWorkerIsHeld(Chain& c, const std::function<void()>& operation)
{
    std::thread other(operation);
    ASSERT_TRUE(waitFor([&] { return c.filter.stopRequested(); }));
    c.recorder.openGate();
    other.join();
}

TEST(ThreadFilterThreads, StoppingPushesNoQueuedBlockAndARestartReplaysNothing)
{
    constexpr int n = 8;
    Chain c(0.0f, 48000.0, n, 1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::size_t before = c.recorder.blocks.load();
        c.filter.startThread();
        holdWorkerWithTwoQueued(c, n);
        runWhileWorkerIsHeld(c, [&] { EXPECT_TRUE(c.filter.stopThread()); });
        EXPECT_FALSE(c.filter.threadRunning());
        EXPECT_EQ(c.recorder.blocks.load(), before + 1) << "only the block already being pushed";

        c.filter.startThread();
        c.send(n, 9.0f);
        ASSERT_TRUE(waitFor([&] { return c.recorder.blocks.load() == before + 2; }));
        c.filter.stopThread();
        const auto samples = c.recorder.copySamples();
        EXPECT_EQ(samples.back(), 9.0f) << "the first block after a restart is the new one";
        EXPECT_EQ(samples[samples.size() - n - 1], 1.0f);
    }
    EXPECT_FALSE(c.filter.stopThread()) << "nothing left to stop";
}

TEST(ThreadFilterThreads, APrepareOrReleaseFloodNeverOverlapsAPushAndTheWorkerRunsOnAfterIt)
{
    constexpr int n = 16;
    Chain c(0.0f, 100.0, n, 2);
    c.filter.startThread();

    holdWorkerWithTwoQueued(c, n);
    c.up.setN(n / 2, nullptr);  // the next preparation resizes the rings
    runWhileWorkerIsHeld(c, [&] { c.up.prepare(nullptr); });
    EXPECT_TRUE(c.filter.threadRunning());
    EXPECT_EQ(c.filter.sampleFifo.capacity(), std::size_t{n / 2} * 2 * ThreadFilter::handOffBlocks);

    c.send(n / 2, 5.0f);
    ASSERT_TRUE(waitFor([&] { return c.recorder.blocks.load() == 2; }));
    EXPECT_EQ(c.recorder.copySamples().back(), 5.0f) << "the blocks queued before the flood are not delivered";

    holdWorkerWithTwoQueued(c, n / 2);
    runWhileWorkerIsHeld(c, [&] { c.up.release(nullptr); });
    EXPECT_TRUE(c.filter.threadRunning()) << "release leaves the worker running, as before";
    EXPECT_FALSE(c.recorder.floodDuringPush.load());
    c.filter.stopThread();
}

TEST(ThreadFilterThreads, AStopDuringAFloodCancelsTheRestartAndAStartDefersToItsEnd)
{
    constexpr int n = 4;
    // A node upstream that, when the flood reaches it, stops or starts the worker as the owning
    // chain's preparation does.
    struct Deciding : test::SpyNode {
        void prepare(AudioNodeBase* caller) override
        {
            if (decide) decide();
            test::SpyNode::prepare(caller);
        }
        std::function<void()> decide;
    };
    Deciding upstream;
    ThreadFilter filter(nullptr);
    Recorder recorder;
    connect(upstream, filter);
    connect(filter, recorder);
    upstream.setFs(48000.0, nullptr);
    upstream.setN(n, nullptr);
    upstream.setNch(1, nullptr);

    // The flood starts downstream, so it crosses the filter before it reaches the deciding node.
    filter.startThread();
    upstream.decide = [&] { filter.stopThread(); };
    recorder.prepare(nullptr);
    EXPECT_FALSE(filter.threadRunning());

    upstream.decide = [&] { filter.startThread(); };
    recorder.prepare(nullptr);
    EXPECT_TRUE(filter.threadRunning());
    filter.stopThread();
}

TEST(ThreadFilterThreads, CanBeDestroyedWhileItsWorkerIsBusyOrIdle)
{
    constexpr std::size_t n = 8;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        test::SpyNode up(16);
        Recorder recorder;
        auto filter = std::make_unique<ThreadFilter>(nullptr);
        connect(up, *filter);
        connect(*filter, recorder);
        up.setFs(48000.0, nullptr);
        up.setN(static_cast<int>(n), nullptr);
        up.setNch(1, nullptr);
        up.prepare(nullptr);
        filter->startThread();
        std::vector<float> block(n, 1.0f);
        if (round % 2 == 0) {
            recorder.closeGate();
            up.audio({block.data(), {n, 1}}, nullptr);
            ASSERT_TRUE(waitFor([&] { return recorder.atGate.load(); }));
            up.audio({block.data(), {n, 1}}, nullptr);  // queued behind the held one
            ThreadFilter* raw = filter.get();
            std::thread destroyer([&] { filter.reset(); });
            ASSERT_TRUE(waitFor([&] { return raw->stopRequested(); }));
            recorder.openGate();
            destroyer.join();
            EXPECT_EQ(recorder.blocks.load(), 1u);
        } else {
            up.audio({block.data(), {n, 1}}, nullptr);
            filter.reset();
        }
        EXPECT_TRUE(up.links.empty()) << "the destroyed filter leaves no link behind";
    }
}

}  // namespace
}  // namespace tavrin
