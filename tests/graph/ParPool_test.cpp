// The fork-join pool with a thread count of 1 (as the processor builds it), the event log it
// keeps, and the ParFilter that drives it once per block.

#include "graph/ParFilter.h"
#include "graph/ParPool.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/SpyNode.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin {
namespace {

// Counts its calls and records the thread that made the last one, to show where the pool ran it.
struct CountingTask : ParTask {
    void work() override
    {
        ++calls;
        caller = std::this_thread::get_id();
    }
    int calls = 0;
    std::thread::id caller{};
};

TEST(ParPool, WithOneThreadRunsTheTaskInlineOnceAndLogsIdleThenBusy)
{
    ParPool pool(16, 1);
    CountingTask task;

    // With one thread the pool runs the task on the caller itself, and the whole cycle needs no
    // allocation.
    EXPECT_NO_ALLOCATION(pool.work(&task));

    EXPECT_EQ(task.calls, 1);
    EXPECT_EQ(task.caller, std::this_thread::get_id());
    // The cycle leaves exactly two records, idle then busy, both on row 0, lane 0, in
    // non-decreasing time order.
    ASSERT_EQ(pool.log.written(), 2u);
    std::vector<EventLog::event> records;
    pool.log.snapshot(records);
    EXPECT_EQ(records[0].kind, EventLog::idle);
    EXPECT_EQ(records[1].kind, EventLog::busy);
    for (int i : {0, 1}) {
        EXPECT_EQ(records[i].thread, 0);
        EXPECT_EQ(records[i].lane, 0);
    }
    EXPECT_LE(records[0].time, records[1].time);
}

TEST(ParPool, ConstructionMakesTheCallingThreadRowZero)
{
    // threadNo is per thread and is set to 7 first, to show that constructing a pool sets the
    // constructing thread's row to 0.
    ParPool::threadNo = 7;
    ParPool pool(4, 1);
    EXPECT_EQ(ParPool::threadNo, 0);
    EXPECT_EQ(pool.nThreads, 1);
}

TEST(EventLog, AFullRingOverwritesItsOldestRecordsAndKeepsCounting)
{
    EventLog log(5000);
    // 5001 writes into 5000 slots: write i goes to slot i mod 5000, so record 5000 overwrites
    // record 0 in slot 0.
    for (int i = 0; i < 5001; ++i) log.write(EventLog::event{i, 1, 1, EventLog::mark});

    EXPECT_EQ(log.written(), 5001u);
    std::vector<EventLog::event> records;
    // snapshot returns the total number of writes, but it copies only the slots the ring holds.
    EXPECT_EQ(log.snapshot(records), 5001u);
    ASSERT_EQ(records.size(), 5000u);
    EXPECT_EQ(records[0].time, 5000);  // the newest
    EXPECT_EQ(records[1].time, 1);     // the oldest still held
    EXPECT_EQ(records[4999].time, 4999);
}

TEST(EventLog, UnwrittenSlotsReadAsEmptyRecords)
{
    EventLog log(3);
    // This form stamps the current time and uses the thread number as the lane too.
    log.write(EventLog::busy, 2);
    const auto written = log.slot(0);
    EXPECT_EQ(written.kind, EventLog::busy);
    EXPECT_EQ(written.thread, 2);
    EXPECT_EQ(written.lane, 2);
    EXPECT_GT(written.time, 0);
    // Slots that were never written read as zeroed records, with kind 0 and time 0.
    EXPECT_EQ(log.slot(1).kind, 0);
    EXPECT_EQ(log.slot(2).time, 0);
}

TEST(EventLog, WritingAllocatesNothingAndAnEmptyLogIgnoresWrites)
{
    EventLog log(8);
    EXPECT_NO_ALLOCATION(log.write(EventLog::mark, 0));
    // A log with no slots drops every write and does not count it.
    EventLog none(0);
    none.write(EventLog::mark, 0);
    EXPECT_EQ(none.written(), 0u);
}

// Records the order of its three steps and what it saw in `in`.
class RecordingParFilter : public ParFilter {
public:
    using ParFilter::ParFilter;
    // Records the pointers it was given so the test can check that beforeWork sees the current
    // block or spectrum in `in`.
    void beforeWork() override
    {
        steps.push_back('b');
        seenBlock = in.block.data;
        seenSpectrum = in.spectrum.re;
    }
    void work() override { steps.push_back('w'); }
    void afterWork() override { steps.push_back('a'); }

    std::vector<char> steps;
    const float* seenBlock = nullptr;
    const float* seenSpectrum = nullptr;
};

TEST(ParFilter, WithoutAPoolRunsBeforeWorkWorkAndAfterWorkInlinePerBlock)
{
    test::SpyNode up, down;
    RecordingParFilter filter;
    // Reserving capacity here means the push_back calls inside the measured call do not allocate.
    filter.steps.reserve(16);
    connect(up, filter);
    connect(filter, down);
    float samples[6] = {};

    // Without a pool, one block runs beforeWork, work and afterWork inline, in that order; this
    // filter pushes nothing downstream itself.
    EXPECT_NO_ALLOCATION(up.audio({samples, {3, 2}}, nullptr));
    EXPECT_EQ((std::vector<char>{'b', 'w', 'a'}), filter.steps);
    EXPECT_EQ(filter.seenBlock, samples);
    EXPECT_EQ(down.count("audio"), 0u) << "the filter pushes its own result, not the input";

    float re[4] = {}, im[4] = {};
    // A spectrum frame goes through the same three steps, and `in` then holds its real part.
    up.FFTAudio({re, im, {2, 2}, {2, 1}}, 5, nullptr);
    EXPECT_EQ((std::vector<char>{'b', 'w', 'a', 'b', 'w', 'a'}), filter.steps);
    EXPECT_EQ(filter.seenSpectrum, re);
}

TEST(ParFilter, WithAPoolRunsOneCycleAndLogsIt)
{
    ParPool pool(8, 1);
    test::SpyNode up;
    RecordingParFilter filter(&pool);
    connect(up, filter);
    float samples[2] = {};

    // With a one-thread pool, a block still runs one inline cycle, which logs the same idle and
    // busy pair as a direct pool.work call.
    up.audio({samples, {1, 2}}, nullptr);

    EXPECT_EQ((std::vector<char>{'b', 'w', 'a'}), filter.steps);
    EXPECT_EQ(pool.log.written(), 2u);
}

TEST(ParFilter, DropsBlocksAndFramesArrivingFromItsOutputSide)
{
    test::SpyNode up, down;
    RecordingParFilter filter;
    connect(up, filter);
    connect(filter, down);
    float samples[2] = {}, re[2] = {}, im[2] = {};

    // Blocks and frames sent back from the downstream node are ignored: no steps run and nothing
    // goes upstream.
    down.audio({samples, {1, 2}}, nullptr);
    down.FFTAudio({re, im, {1, 2}, {2, 1}}, 1, nullptr);

    EXPECT_TRUE(filter.steps.empty());
    EXPECT_EQ(up.count("audio"), 0u);
    EXPECT_EQ(up.count("FFTAudio"), 0u);
}

}  // namespace
}  // namespace tavrin
