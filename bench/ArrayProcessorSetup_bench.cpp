// The array processor's set-up cost with the real tables: a whole preparation (slice matrices,
// half-slice resampler, per-bin matrices for 25 °C, band plan, grid, noise model) and a
// temperature change (per-bin matrices rebuilt and swapped in), for the FFT sizes the chains
// use with 4 ms blocks. Baseline: writing a zeroed buffer of the per-bin matrices' size, the
// least any rebuild of them costs.

#include "array/RawZuroFilter.h"
#include "dsp/OverlapAddInHann.h"
#include "graph/AudioSource.h"
#include "graph/connect.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

int chainFftSize(double fs)
{
    const int block = static_cast<int>(fs * 0.004);
    return tavrin::OverlapAddInHann::fftLength(block, fs, 0.003f);
}

struct Rig {
    Rig(double fs, int order) : filter(order, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr)
    {
        const int size = chainFftSize(fs);
        source.setFs(fs, nullptr);
        source.setFFTSize(size, size / 4, nullptr);
        tavrin::connect(source, filter);
        source.prepare(nullptr);
    }
    tavrin::AudioSource source;
    tavrin::RawZuroFilter filter;
};

void setLabel(benchmark::State& state, double fs, int order)
{
    state.SetLabel(std::to_string(static_cast<int>(fs)) + " Hz, N = " + std::to_string(chainFftSize(fs)) + ", order " +
                   std::to_string(order));
}

void Prepare(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    Rig rig(fs, order);
    for (auto _ : state) rig.source.prepare(nullptr);
    setLabel(state, fs, order);
}

void SetTemperature(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    Rig rig(fs, order);
    double celsius = 20.0;
    for (auto _ : state) {
        rig.filter.setTemperature(celsius);
        celsius = celsius == 20.0 ? 21.0 : 20.0;
    }
    setLabel(state, fs, order);
}

// A fresh zeroed buffer of the per-bin matrices' size.
void MatrixSizedBufferBaseline(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<std::size_t>(state.range(1));
    const std::size_t bins = static_cast<std::size_t>(chainFftSize(fs) / 2 + 1);
    const std::size_t floats = 2 * bins * (order + 1) * (order + 1) * 84;
    for (auto _ : state) {
        std::vector<float> buffer(floats, 0.0f);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    setLabel(state, fs, static_cast<int>(order));
}

void formats(benchmark::internal::Benchmark* b)
{
    for (long fs : {44100L, 48000L, 96000L})
        for (long order : {1L, 5L}) b->Args({fs, order});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(Prepare)->Apply(formats);
BENCHMARK(SetTemperature)->Apply(formats);
BENCHMARK(MatrixSizedBufferBaseline)->Apply(formats);

}  // namespace
