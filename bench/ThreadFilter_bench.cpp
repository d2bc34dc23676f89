// ThreadFilter hand-off: the delivering thread's cost of audio() (copy into the ring and one
// wake-up), and the latency from the call until the worker's push reaches the next node
// (median and 99th percentile over the run), for a host block of 64 frames × 84 channels.

#include "graph/ThreadFilter.h"
#include "graph/connect.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Notes the time each block arrives downstream.
class ArrivalClock : public tavrin::AudioNode {
public:
    void audio(tavrin::mtrixref<float, 2>, tavrin::AudioNodeBase*) override
    {
        arrived.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        blocks.fetch_add(1, std::memory_order_release);
    }
    void prepare(tavrin::AudioNodeBase* caller) override
    {
        prepared = true;
        floodPrepare(caller);
    }
    std::atomic<Clock::rep> arrived{0};
    std::atomic<std::size_t> blocks{0};
};

struct HandOff {
    HandOff()
    {
        tavrin::connect(filter, clock);
        filter.in.setFs(48000.0, nullptr);
        filter.in.setN(frames, nullptr);
        filter.in.setNch(channels, nullptr);
        filter.in.prepare(nullptr);
        filter.startThread();
    }
    ~HandOff() { filter.stopThread(); }
    void deliver() { filter.audio({block.data(), {frames, channels}}, &filter.in); }

    static constexpr std::size_t frames = 64, channels = 84;
    tavrin::ThreadFilter filter{nullptr};
    ArrivalClock clock;
    std::vector<float> block = std::vector<float>(frames * channels, 0.5f);
};

void handOffLatency(benchmark::State& state)
{
    HandOff h;
    std::vector<double> latencies_us;
    latencies_us.reserve(1 << 20);
    for (auto _ : state) {
        const std::size_t before = h.clock.blocks.load(std::memory_order_acquire);
        const auto sent = Clock::now();
        h.deliver();
        while (h.clock.blocks.load(std::memory_order_acquire) == before) {
        }
        const auto arrived = Clock::time_point(Clock::duration(h.clock.arrived.load(std::memory_order_acquire)));
        latencies_us.push_back(std::chrono::duration<double, std::micro>(arrived - sent).count());
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    if (!latencies_us.empty()) {
        state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
        state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    }
    state.counters["dropped"] = static_cast<double>(h.filter.droppedBlocks());
}
BENCHMARK(handOffLatency)->UseRealTime()->Iterations(20000);

// The delivering thread's side alone (timed by hand around the call), paced so that the ring
// never fills.
void handOffCallCost(benchmark::State& state)
{
    HandOff h;
    std::size_t sent = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        h.deliver();
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        ++sent;
        while (h.clock.blocks.load(std::memory_order_acquire) != sent) {
        }
    }
    state.counters["dropped"] = static_cast<double>(h.filter.droppedBlocks());
}
BENCHMARK(handOffCallCost)->UseManualTime()->Iterations(20000);

}  // namespace
