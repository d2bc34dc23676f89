// Cost of the device callback for the array's 84 channels: mapping the delivered channels,
// re-blocking the period into 192-frame blocks (4 ms at 48 kHz), stamping and pushing each
// block (into a sink that only keeps the view). Baseline: a plain loop that interleaves the
// same planar samples, the least any device input must do.

#include "graph/AudioSink.h"
#include "tests/input/FakeDevice.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int channels = 84;
constexpr int blockFrames = 192;

struct Planar {
    explicit Planar(int frames) : rows(channels, std::vector<float>(static_cast<std::size_t>(frames), 0.125f))
    {
        for (auto& row : rows) pointers.push_back(row.data());
    }
    std::vector<std::vector<float>> rows;
    std::vector<const float*> pointers;
};

void deviceCallback(benchmark::State& state)
{
    const int period = static_cast<int>(state.range(0));
    tavrin::test::FakeDevice device(tavrin::SteadyTrackerClock::instance(), {48000.0});
    tavrin::AudioSink port;
    port.setFs(48000.0, nullptr);
    port.setN(blockFrames, nullptr);
    port.prepare(nullptr);
    device.link(port);
    device.start();
    Planar input(period);
    for (auto _ : state) {
        device.deviceCallback(input.pointers.data(), channels, period);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * period);
}

void plainInterleave(benchmark::State& state)
{
    const int period = static_cast<int>(state.range(0));
    Planar input(period);
    std::vector<float> out(static_cast<std::size_t>(period) * channels);
    for (auto _ : state) {
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t f = 0; f < static_cast<std::size_t>(period); ++f) out[f * channels + c] = input.pointers[c][f];
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * period);
}

}  // namespace

BENCHMARK(deviceCallback)->Arg(64)->Arg(192)->Arg(256)->Arg(2048);
BENCHMARK(plainInterleave)->Arg(64)->Arg(192)->Arg(256)->Arg(2048);
