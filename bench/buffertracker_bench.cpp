// Costs of the buffer tracker's two audio paths for the array's 84 channels: a device block
// of 192 frames stored by `audio`, and one host request answered by `requestAudio` with the
// device data already there (no waiting). Baseline: the plain copy of the same samples.

#include "graph/AudioSink.h"
#include "graph/AudioSource.h"
#include "graph/buffertracker.h"
#include "graph/connect.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using tavrin::BufferTracker;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr int channels = 84;
constexpr int deviceFrames = 192;
constexpr double rate = 48000.0;

TimePoint at(double seconds)
{
    return TimePoint{} + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds + 1.0));
}

// Time stands still unless the benchmark moves it; never waits.
class BenchClock : public tavrin::TrackerClock {
public:
    [[nodiscard]] TimePoint now() const override { return current; }
    std::cv_status waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint) const override
    {
        return std::cv_status::timeout;
    }
    TimePoint current{};
};

struct Rig {
    explicit Rig(int hostFrames) : block(static_cast<std::size_t>(deviceFrames * channels), 0.25f)
    {
        tavrin::connect(device, tracker);
        tavrin::connect(tracker, host);
        device.setFs(rate, nullptr);
        device.setNch(channels, nullptr);
        device.setN(deviceFrames, nullptr);
        host.setN(hostFrames + 8, nullptr);
        device.prepare(nullptr);
    }
    void pushDeviceBlock(double t)
    {
        tracker.timestamp(at(t), &tracker.in);
        tracker.audio({block.data(), {deviceFrames, channels}}, &tracker.in);
    }

    BenchClock clock;
    tavrin::AudioSource device;
    BufferTracker tracker{0.0f, clock};
    tavrin::AudioSink host;
    std::vector<float> block;
};

void BM_audio(benchmark::State& state)
{
    Rig rig(256);
    double t = 0.0;
    for (auto _ : state) {
        rig.pushDeviceBlock(t);
        t += deviceFrames / rate;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * deviceFrames * channels * 4);
}
BENCHMARK(BM_audio);

void BM_requestAudio(benchmark::State& state)
{
    // Timed by hand around the request alone (the device pushes between requests are not).
    const auto hostFrames = static_cast<int>(state.range(0));
    Rig rig(hostFrames);
    const double hostPeriod = hostFrames / rate, devicePeriod = deviceFrames / rate;
    std::int64_t deviceBlocks = 0, requests = 0;
    for (auto _ : state) {
        const double now = static_cast<double>(requests++) * hostPeriod + 0.5e-3;
        while (static_cast<double>(deviceBlocks) * devicePeriod <= now)
            rig.pushDeviceBlock(static_cast<double>(deviceBlocks++) * devicePeriod);
        rig.clock.current = at(now);
        const auto start = std::chrono::steady_clock::now();
        rig.host.requestAudio(hostPeriod, nullptr);
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    if (rig.host.block.dim[0] == 0) state.SkipWithError("no frames delivered");
}
BENCHMARK(BM_requestAudio)->Arg(64)->Arg(256)->Arg(1024)->UseManualTime();

// The copy alone that a request makes: one host block of 84 channels.
void BM_copyBaseline(benchmark::State& state)
{
    const auto floats = static_cast<std::size_t>(state.range(0) * channels);
    std::vector<float> from(floats, 0.5f), to(floats);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), floats * sizeof(float));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_copyBaseline)->Arg(64)->Arg(192)->Arg(256)->Arg(1024);

}  // namespace
