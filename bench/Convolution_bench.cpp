// The 2x FFT interpolator (`Interp`, 64 taps, 84 channels) per input block, against a direct
// polyphase loop over the same interleaved data, built with the same flags and the same
// run-time dispatch (ORBIPHON_HOT_LOOP), so the ratio of the two is the figure to watch.

#include "graph/HotLoop.h"
#include "dsp/Interp.h"
#include "dsp/Resample.h"
#include "graph/connect.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr std::size_t channels = 84;

class NullSink : public tavrin::AudioNode {
public:
    void prepare(AudioNodeBase* caller) override
    {
        prepared = true;
        floodPrepare(caller);
    }
    void audio(tavrin::mtrixref<float, 2>, AudioNodeBase*) override {}
};

std::vector<float> noise(std::size_t count)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(count);
    for (float& v : x) v = u(random);
    return x;
}

void perBlock(benchmark::State& state)
{
    state.counters["us_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void InterpFft(benchmark::State& state)
{
    const auto frames = static_cast<std::size_t>(state.range(0));
    tavrin::Interp interp(2, tavrin::Resample::interpolationKernel());
    tavrin::AudioSource source;
    NullSink sink;
    tavrin::connect(source, interp);
    tavrin::connect(interp, sink);
    source.setFs(48000.0, nullptr);
    source.setNch(static_cast<int>(channels), nullptr);
    source.setN(static_cast<int>(frames), nullptr);
    source.prepare(nullptr);
    const auto x = noise(frames * channels);
    for (auto _ : state) {
        source.audio({const_cast<float*>(x.data()), {frames, channels}}, nullptr);
        benchmark::ClobberMemory();
    }
    perBlock(state);
    state.counters["fft_length"] = static_cast<double>(interp.fftLength());
}
BENCHMARK(InterpFft)->Arg(32)->Arg(96)->Arg(256)->Arg(480)->Unit(benchmark::kMicrosecond);

// out[2i + p][c] = 2 · Σ_k h[2k + p] · x[i − k][c]: 32 multiply-adds per output sample. The
// channels go in chunks of 16 held in registers across the 32 taps (one AVX-512 vector, two
// AVX2 ones); `history` holds the 31 frames before the block.
template <std::size_t width>
inline void polyphaseChunk(const float* x, const float* taps, float* y)
{
    typedef float Vector __attribute__((vector_size(width * sizeof(float))));
    constexpr std::size_t phaseTaps = 32;
    Vector acc = {};
    for (std::size_t k = 0; k < phaseTaps; ++k) {
        Vector row;
        std::memcpy(&row, x - k * channels, sizeof row);
        acc += taps[k] * row;
    }
    std::memcpy(y, &acc, sizeof acc);
}

ORBIPHON_HOT_LOOP
void polyphase(const float* history, const float* phases, std::size_t frames, float* out)
{
    constexpr std::size_t phaseTaps = 32, chunk = 16;
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t p = 0; p < 2; ++p) {
            const float* newest = history + (i + phaseTaps - 1) * channels;
            float* y = out + (2 * i + p) * channels;
            std::size_t c = 0;
            for (; c + chunk <= channels; c += chunk) polyphaseChunk<chunk>(newest + c, phases + p * phaseTaps, y + c);
            static_assert(channels % 4 == 0);
            for (; c < channels; c += 4) polyphaseChunk<4>(newest + c, phases + p * phaseTaps, y + c);
        }
}

void DirectPolyphase(benchmark::State& state)
{
    const auto frames = static_cast<std::size_t>(state.range(0));
    const auto h = tavrin::Resample::interpolationKernel();
    std::vector<float> phases(64);  // phase p, tap k: 2·h[2k + p]
    for (std::size_t p = 0; p < 2; ++p)
        for (std::size_t k = 0; k < 32; ++k) phases[p * 32 + k] = 2.0f * h[2 * k + p];
    auto history = noise((frames + 31) * channels);
    std::vector<float> out(2 * frames * channels);
    for (auto _ : state) {
        polyphase(history.data(), phases.data(), frames, out.data());
        // Carry the last 31 frames over, as a streaming filter must.
        std::copy_n(history.data() + frames * channels, 31 * channels, history.data());
        benchmark::ClobberMemory();
    }
    perBlock(state);
}
BENCHMARK(DirectPolyphase)->Arg(32)->Arg(96)->Arg(256)->Arg(480)->Unit(benchmark::kMicrosecond);

}  // namespace
