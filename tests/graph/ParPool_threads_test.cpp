// The fork-join pool with real worker threads, and the event log read while threads write it.
// Run under ThreadSanitizer; nothing here depends on speed.

#include "graph/ParFilter.h"
#include "graph/ParPool.h"
#include "graph/RealtimeThread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

// Hands out `items` work items through an atomic counter, as the parallel filters do. Each
// item writes a plain (non-atomic) result, so the barrier must publish it to the caller.
class ItemTask : public ParTask {
public:
    explicit ItemTask(std::size_t items) : results(items, 0), hits(items) {}

    void start(int cycle)
    {
        next.store(0, std::memory_order_relaxed);
        value = cycle;
    }
    void work() override
    {
        calls.fetch_add(1, std::memory_order_relaxed);
        threads[static_cast<std::size_t>(ParPool::threadNo) % threads.size()].fetch_add(1, std::memory_order_relaxed);
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < results.size();) {
            results[i] = value * 1000 + static_cast<int>(i);
            hits[i].fetch_add(1, std::memory_order_relaxed);
        }
    }

    std::vector<int> results;
    std::vector<std::atomic<int>> hits;
    std::atomic<int> calls{0};
    std::array<std::atomic<int>, 8> threads{};

private:
    std::atomic<std::size_t> next{0};
    int value = 0;  // written by the caller before the cycle, read by every share
};

class ParPoolWithWorkers : public ::testing::TestWithParam<int> {};

TEST_P(ParPoolWithWorkers, HandsOutEveryItemExactlyOncePerCycleAndPublishesTheResults)
{
    const int nThreads = GetParam();
    constexpr int cycles = 3000;
    ParPool pool(5000, nThreads);
    ItemTask task(37);

    for (int cycle = 1; cycle <= cycles; ++cycle) {
        task.start(cycle);
        pool.work(&task);
        for (std::size_t i = 0; i < task.results.size(); ++i)
            ASSERT_EQ(task.results[i], cycle * 1000 + static_cast<int>(i)) << "cycle " << cycle << " item " << i;
    }

    for (auto& h : task.hits) EXPECT_EQ(h.load(), cycles);
    EXPECT_EQ(task.calls.load(), cycles * nThreads) << "work() runs once per pool thread per cycle";
    int workerCalls = 0;
    for (int t = 1; t < nThreads; ++t) workerCalls += task.threads[static_cast<std::size_t>(t)].load();
    EXPECT_EQ(workerCalls, cycles * (nThreads - 1));
    EXPECT_EQ(task.threads[0].load(), cycles) << "the caller's row is 0";
}

INSTANTIATE_TEST_SUITE_P(ThreeAndFourThreads, ParPoolWithWorkers, ::testing::Values(3, 4));

TEST(ParPoolThreads, WorkersLogBusyAndIdleUnderTheirOwnRows)
{
    ParPool pool(5000, 3);
    ItemTask task(5);
    for (int cycle = 0; cycle < 100; ++cycle) {
        task.start(cycle);
        pool.work(&task);
    }
    std::vector<EventLog::event> records;
    const std::size_t count = pool.log.snapshot(records);
    ASSERT_EQ(count, 100u * 6u) << "two records per thread per cycle";
    std::array<int, 3> perRow{};
    for (const auto& r : records) {
        if (r.kind == 0) continue;
        ASSERT_GE(r.thread, 0);
        ASSERT_LT(r.thread, 3);
        EXPECT_EQ(r.lane, r.thread);
        ++perRow[static_cast<std::size_t>(r.thread)];
    }
    EXPECT_EQ(perRow[0], 200);
    EXPECT_EQ(perRow[1] + perRow[2], 400);
}

TEST(ParPoolThreads, CanBeCreatedAndDestroyedRepeatedlyWithOrWithoutCycles)
{
    ItemTask task(3);
    for (int round = 0; round < 200; ++round) {
        ParPool pool(16, 2 + round % 3);
        if (round % 2 == 0) {
            task.start(round);
            pool.work(&task);
        }
    }  // each destructor must wake and join idle workers; a hang fails by the test time-out
    SUCCEED();
}

int threadsOfThisProcess()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Waits (generously) for the process's thread count to fall back to `expected`: a joined thread
// can linger in /proc for a moment after join returns.
bool threadCountReturnsTo(int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threadsOfThisProcess() != expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ParPoolThreads, AWorkerThatCannotBeCreatedStopsAndJoinsTheStartedOnesThenThrows)
{
    { ParPool warmUp(16, 2); }  // sanitizers start helper threads with the first thread
    const int before = threadsOfThisProcess();
    for (int started : {0, 1, 2}) {
        testing::failThreadStartsAfter(started);
        try {
            ParPool pool(16, 4);
            ADD_FAILURE() << "construction should fail after " << started << " workers";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("thread constructor failed"), std::string::npos) << e.what();
        }
        testing::stopFailingThreadStarts();
        EXPECT_TRUE(threadCountReturnsTo(before)) << "workers left running after " << started << " started";
    }
    ParPool healthy(16, 4);  // and the seam is off again
    EXPECT_EQ(healthy.nThreads, 4);
}

TEST(EventLogThreads, ReadersCopyingWhileSeveralThreadsWriteSeeOnlyWholeRecords)
{
    EventLog log(64);  // small, so writers lap the readers often
    constexpr int writers = 3;
    constexpr int perWriter = 20000;
    std::atomic<bool> done{false};

    // Each writer's records are self-checking: time = thread·10⁶ + sequence, lane = thread.
    std::vector<std::thread> threads;
    for (int w = 1; w <= writers; ++w)
        threads.emplace_back([&log, w] {
            for (int i = 0; i < perWriter; ++i)
                log.write(EventLog::event{std::int64_t{w} * 1000000 + i, w, w, 1 + i % 3});
        });

    int torn = 0;
    std::vector<EventLog::event> copy;
    while (!done.load()) {
        log.snapshot(copy);
        for (const auto& r : copy) {
            if (r.kind == 0) continue;  // never written yet, or caught mid-write
            const bool whole = r.thread == r.lane && r.time / 1000000 == r.thread && r.kind == 1 + (r.time % 1000000) % 3;
            torn += whole ? 0 : 1;
        }
        if (log.written() >= std::size_t{writers} * perWriter) done = true;
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(torn, 0);
    EXPECT_EQ(log.written(), std::size_t{writers} * perWriter);
}

TEST(RealtimeThreadStart, SetsFlushToZeroOnTheNewThread)
{
    std::atomic<bool> flushed{false};
    std::thread t = startRealtimeThread([&] {
        volatile float tiny = 1e-38f;
        volatile float smaller = tiny * 1e-3f;  // a denormal result, flushed to zero
        flushed = smaller == 0.0f;
    });
    t.join();
    EXPECT_TRUE(flushed.load());
}

}  // namespace
}  // namespace tavrin
