#pragma once
// A fork-join pool: the thread that delivers a block publishes a task, wakes the workers, runs
// its own share, and waits at a barrier until every share is done. With a thread count of 1 (as
// the processor builds it) no worker exists and a cycle is the task's work() on the calling
// thread plus two log records.
//
// The pool also owns the CPU event log. `threadNo` numbers the rows of that log: 0 on every
// thread that is not a worker, i + 1 on worker i.

#include "graph/EventLog.h"
#include "graph/ParTask.h"

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <semaphore>
#include <thread>
#include <vector>

namespace tavrin {

class ParPool {
public:
    // [message thread] Allocates the log (`logCapacity` records) and starts nThreads - 1
    // workers (none below 2). The calling thread's threadNo becomes 0. Throws std::system_error
    // "thread constructor failed" when a worker cannot be created; the workers already started
    // are then stopped and joined, so nothing is left running.
    ParPool(std::size_t logCapacity, int nThreads);
    // [message thread] Wakes every worker, which ends without running a task, and joins them.
    // No cycle may be running.
    ~ParPool();
    ParPool(const ParPool&) = delete;
    ParPool& operator=(const ParPool&) = delete;

    // [audio thread] One fork-join cycle of `task`: every thread of the pool calls task->work()
    // (nThreads calls in all); returns when all have finished, their results visible to the
    // caller. Allocation-free. Not re-entrant: one cycle at a time, from one delivering thread.
    void work(ParTask* task);

    // [any thread] Logs an event of `kind` for the calling thread's threadNo, stamped now.
    void logEvent(std::int32_t kind) noexcept { log.write(kind, threadNo); }

    // The CPU event log (written lock-free by any thread, copied by the timeline plot).
    EventLog log;
    // Threads that run each task, the caller included. Constant after construction.
    const std::int32_t nThreads;

    // Row of the calling thread in the event log. Thread-local: each thread writes only its own.
    static inline thread_local std::int32_t threadNo = 0;

private:
    void create_threads();
    void stopAndJoinWorkers() noexcept;
    void workerLoop(std::int32_t index);

    // Written by the destructor (or a failed construction) before waking the workers; read by
    // the workers after each wake-up. The semaphore orders it; atomic all the same.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // The task of the cycle in progress, null between cycles. Written by the caller before the
    // wake-up (release) and read by workers after it (acquire).
    std::atomic<ParTask*> task{nullptr};
    // One permit wakes one worker for one share.
    std::counting_semaphore<> wakeup{0};
    // Counts nThreads arrivals per cycle; orders every share's results before the caller goes on.
    std::barrier<> barrier;
};

}  // namespace tavrin
