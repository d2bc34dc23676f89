#include "graph/ParPool.h"

#include "graph/RealtimeThread.h"

#include <algorithm>

namespace tavrin {

ParPool::ParPool(std::size_t logCapacity, int threadCount)
    : log(logCapacity), nThreads(std::max(threadCount, 1)), barrier(std::max(threadCount, 1))
{
    threadNo = 0;
    create_threads();
}

ParPool::~ParPool() { stopAndJoinWorkers(); }

void ParPool::create_threads()
{
    threads.reserve(static_cast<std::size_t>(nThreads - 1));
    try {
        for (std::int32_t i = 0; i + 1 < nThreads; ++i)
            threads.push_back(startRealtimeThread([this, i] { workerLoop(i); }));
    } catch (...) {
        // A joinable std::thread destroyed with the pool would terminate the host.
        stopAndJoinWorkers();
        throw;
    }
}

void ParPool::stopAndJoinWorkers() noexcept
{
    stop.store(true, std::memory_order_release);
    if (!threads.empty()) wakeup.release(static_cast<std::ptrdiff_t>(threads.size()));
    for (auto& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

void ParPool::work(ParTask* newTask)
{
    if (newTask == nullptr) return;
    task.store(newTask, std::memory_order_release);
    if (nThreads > 1) wakeup.release(nThreads - 1);
    newTask->work();
    logEvent(EventLog::idle);
    barrier.arrive_and_wait();
    logEvent(EventLog::busy);
    task.store(nullptr, std::memory_order_relaxed);
}

void ParPool::workerLoop(std::int32_t index)
{
    threadNo = index + 1;
    for (;;) {
        wakeup.acquire();
        if (stop.load(std::memory_order_acquire)) return;
        if (ParTask* current = task.load(std::memory_order_acquire)) {
            logEvent(EventLog::busy);
            current->work();
            logEvent(EventLog::idle);
        }
        // Counts an arrival without waiting: a worker woken again early may run a second share
        // of the same cycle, which the barrier counts like any other.
        (void)barrier.arrive();
    }
}

}  // namespace tavrin
