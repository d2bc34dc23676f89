// Cost of one fork-join cycle: at thread count 1 (as the processor runs it) against a plain
// virtual call of the same task, and with workers for reference.

#include "graph/ParPool.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

// A trivial share: the cost measured is the pool's, not the task's.
struct NopTask : tavrin::ParTask {
    void work() override { calls.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> calls{0};
};

void plainVirtualCall(benchmark::State& state)
{
    NopTask task;
    tavrin::ParTask* t = &task;
    for (auto _ : state) {
        t->work();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(plainVirtualCall);

void poolCycle(benchmark::State& state)
{
    tavrin::ParPool pool(5000, static_cast<int>(state.range(0)));
    NopTask task;
    for (auto _ : state) pool.work(&task);
    state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(poolCycle)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
