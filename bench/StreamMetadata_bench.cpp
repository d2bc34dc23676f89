// Audio-thread cost of the stream metadata per 84-channel block: the extract's tap (with and
// without collecting channel 0) and the inject's re-stamping, against two floors measured in
// the same run: a plain copy of the block, and a pass that scales every sample by a gain.

#include "array/MetadataExtract.h"
#include "array/MetadataInject.h"
#include "graph/AudioSource.h"
#include "graph/connect.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Every block here is laid out as frames × 84 floats and viewed as {frames, channels}, so 192
// frames means 16128 samples.
constexpr std::size_t channels = 84;

// The fixed seed gives each benchmark and each run the same samples, with a standard deviation of
// 0.1.
std::vector<float> noiseBlock(std::size_t frames)
{
    std::mt19937 rng(84);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> block(frames * channels);
    for (auto& x : block) x = noise(rng);
    return block;
}

// The counter value is iterations × 1e-6. kIsRate divides it by the elapsed time and kInvert flips
// it, giving microseconds per block. For example, 10000 iterations in 0.02 s gives 0.02 / 0.01 = 2
// µs.
void perBlockCounters(benchmark::State& state, std::size_t frames)
{
    state.counters["us_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // This is the block's length at 48 kHz, for comparison with its cost: 64 → 1.33 ms, 192 → 4
    // ms, 512 → 10.67 ms.
    state.counters["block_ms_48k"] = 1000.0 * static_cast<double>(frames) / 48000.0;
}

void CopyBlockFloor(benchmark::State& state)
{
    const auto frames = static_cast<std::size_t>(state.range(0));
    auto block = noiseBlock(frames);
    std::vector<float> copy(block.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), block.data(), block.size() * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    perBlockCounters(state, frames);
}
BENCHMARK(CopyBlockFloor)->Arg(64)->Arg(192)->Arg(512)->Unit(benchmark::kMicrosecond);

void ScaleBlockFloor(benchmark::State& state)
{
    // The least a pass that reads, computes and writes every sample costs: one gain.
    const auto frames = static_cast<std::size_t>(state.range(0));
    auto block = noiseBlock(frames);
    std::vector<float> out(block.size());
    // Hiding the gain from the optimiser keeps the loop a real multiply rather than one folded
    // around a known 0.5.
    float gain = 0.5f;
    benchmark::DoNotOptimize(gain);
    for (auto _ : state) {
        for (std::size_t i = 0; i < block.size(); ++i) out[i] = block[i] * gain;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perBlockCounters(state, frames);
}
BENCHMARK(ScaleBlockFloor)->Arg(64)->Arg(192)->Arg(512)->Unit(benchmark::kMicrosecond);

void ExtractBlock(benchmark::State& state)
{
    const auto frames = static_cast<std::size_t>(state.range(0));
    // ArgsProduct runs each of 64, 192 and 512 frames with 0 and 1 here, six cases in all. The
    // flag only chooses the constructor argument.
    const bool captureRing = state.range(1) != 0;
    auto block = noiseBlock(frames);
    tavrin::MetadataExtract extract(captureRing);
    // The extract is used alone, with no source: the channel count and prepare are all it is given
    // before audio().
    extract.setNch(static_cast<int>(channels), nullptr);
    extract.prepare(nullptr);
    for (auto _ : state) {
        extract.audio({block.data(), {frames, channels}}, nullptr);
        benchmark::ClobberMemory();
    }
    perBlockCounters(state, frames);
}
BENCHMARK(ExtractBlock)
    ->ArgsProduct({{64, 192, 512}, {0, 1}})
    ->ArgNames({"frames", "ring"})
    ->Unit(benchmark::kMicrosecond);

void InjectBlock(benchmark::State& state)
{
    const auto frames = static_cast<std::size_t>(state.range(0));
    auto block = noiseBlock(frames);
    tavrin::MetadataExtract extract(false);
    tavrin::AudioSource source;
    tavrin::MetadataInject inject(&extract);
    source.setFs(48000.0, nullptr);
    source.setN(static_cast<int>(frames), nullptr);
    source.setNch(static_cast<int>(channels), nullptr);
    // Both nodes hang off one source, and only that source is prepared. Its rate, block size and
    // 84 channels are the settings the two nodes run with.
    tavrin::connect(source, extract);
    tavrin::connect(source, inject);
    source.prepare(nullptr);
    extract.audio({block.data(), {frames, channels}}, nullptr);  // a published frame to read
    for (auto _ : state) {
        // The same block goes in every iteration, with the inject's own input port passed as the
        // caller.
        inject.audio({block.data(), {frames, channels}}, &inject.in);
        benchmark::ClobberMemory();
    }
    perBlockCounters(state, frames);
}
BENCHMARK(InjectBlock)->Arg(64)->Arg(192)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace
