// Time-domain stages per host block, 84 capsule channels unless stated: the resampler
// container (2× FIR + six-tap) at 48 kHz, the bare six-tap resampler at 96 kHz, and the
// de-emphasis on 36 ambisonic channels (double precision against a single-precision loop).

#include "dsp/DeemphasisFilter.h"
#include "dsp/Resample.h"
#include "dsp/Resample_4.h"
#include "graph/Gain.h"
#include "graph/connect.h"

#include <benchmark/benchmark.h>

#include <pmmintrin.h>
#include <xmmintrin.h>

#include <cstring>
#include <vector>

namespace {

// Swallows blocks.
class NullSink : public tavrin::AudioNode {
public:
    // NullSink marks itself prepared and passes prepare on, so it can end a chain that is prepared
    // from its source.
    void prepare(AudioNodeBase* caller) override
    {
        prepared = true;
        floodPrepare(caller);
    }
    // Blocks are discarded, so each benchmark times only the stage under test.
    void audio(tavrin::mtrixref<float, 2>, AudioNodeBase*) override {}
};

// This wires source → filter → sink. It sets the input rate on the source and the output rate and
// host block on the sink, then prepares from the source. x is sized from the source.n that
// results.
template <typename F>
void runResampler(benchmark::State& state, F& filter, double inFs, double outFs, int hostFrames, int channels)
{
    tavrin::AudioSource source;
    NullSink sink;
    tavrin::connect(source, filter);
    tavrin::connect(filter, sink);
    source.setFs(inFs, nullptr);
    source.setNch(channels, nullptr);
    sink.setFs(outFs, nullptr);
    sink.setN(hostFrames, nullptr);
    source.prepare(nullptr);
    // This is the number of input frames per output block, as a fraction. At 48 kHz with 256
    // frames it is 0.99996 × 256 = 255.98976.
    const double perBlock = inFs / outFs * hostFrames;
    std::vector<float> x(static_cast<std::size_t>(source.n) * static_cast<std::size_t>(channels), 0.1f);
    double position = 0.0;
    for (auto _ : state) {
        // Each block takes the difference of the truncated running positions, so whole blocks
        // average perBlock without drift. With 255.98976, the first block is 255 − 0 = 255 and the
        // second is 511 − 255 = 256.
        const auto frames = static_cast<std::size_t>(static_cast<long>(position + perBlock) - static_cast<long>(position));
        position += perBlock;
        source.audio({x.data(), {frames, static_cast<std::size_t>(channels)}}, nullptr);
        benchmark::ClobberMemory();
    }
    state.counters["us_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // This is the host block's duration at the output rate, e.g. 256 / 48000 = 5.33 ms.
    state.counters["block_ms"] = 1000.0 * hostFrames / outFs;
}

void ResampleContainer48k(benchmark::State& state)
{
    tavrin::Resample resample;
    // The input runs 40 ppm slow against the 48 kHz output, so the resampler always has a ratio to
    // track.
    runResampler(state, resample, 48000.0 * (1.0 - 40e-6), 48000.0, static_cast<int>(state.range(0)), 84);
}
BENCHMARK(ResampleContainer48k)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

void BareResample4At96k(benchmark::State& state)
{
    tavrin::Resample_4 resample;
    // The same 40 ppm offset is used at 96 kHz, where 512 frames last 5.33 ms.
    runResampler(state, resample, 96000.0 * (1.0 - 40e-6), 96000.0, static_cast<int>(state.range(0)), 84);
}
BENCHMARK(BareResample4At96k)->Arg(128)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

void Deemphasis36Channels(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    tavrin::DeemphasisFilter filter(5.0f, 1000.0f);
    tavrin::AudioSource source;
    NullSink sink;
    tavrin::connect(source, filter);
    tavrin::connect(filter, sink);
    source.setFs(48000.0, nullptr);
    source.setNch(36, nullptr);
    source.setN(frames, nullptr);
    source.prepare(nullptr);
    // The same constant input goes into each block for all 36 channels.
    std::vector<float> x(static_cast<std::size_t>(frames) * 36, 0.1f);
    for (auto _ : state) {
        source.audio({x.data(), {static_cast<std::size_t>(frames), 36}}, nullptr);
        benchmark::ClobberMemory();
    }
    state.counters["us_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Deemphasis36Channels)->Arg(192)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

// Baseline: the same two sections in single precision (what the double cascade replaces).
void DeemphasisSinglePrecisionBaseline(benchmark::State& state)
{
    const std::size_t frames = static_cast<std::size_t>(state.range(0)), channels = 36;
    // Each row holds one section's numerator taps, and the matching a row holds its denominator
    // taps with a[k][0] taken as 1. Section 0's third taps are zero.
    const float b[2][3] = {{1.0f, -1.0f, 0.0f}, {1.06465950525f, -1.99869143134f, 0.934031926083f}};
    const float a[2][3] = {{1.0f, -0.999345715668f, 0.0f}, {1.0f, -1.99934528744f, 0.999345715668f}};
    // s holds three state rows per section, each 36 wide: 2 × 3 × 36 = 216 floats. The s2 row is
    // only read, so it stays zero.
    std::vector<float> x(frames * channels, 0.1f), y(frames * channels), s(2 * 3 * channels, 0.0f);
    for (auto _ : state) {
        // For each frame, the input is copied into y and then both sections run in place over its
        // contiguous channels, with the channel loop innermost.
        for (std::size_t f = 0; f < frames; ++f) {
            float* v = y.data() + f * channels;
            std::copy_n(x.data() + f * channels, channels, v);
            for (int k = 0; k < 2; ++k) {
                float* s0 = s.data() + (k * 3) * channels;
                float* s1 = s0 + channels;
                float* s2 = s1 + channels;
                for (std::size_t c = 0; c < channels; ++c) {
                    const float in = v[c];
                    // Transposed direct-form update: out comes from the input and s0, then s0 and
                    // s1 shift down with the new terms. The state carries across iterations, as a
                    // running filter would.
                    const float out = b[k][0] * in + s0[c];
                    s0[c] = s1[c] + b[k][1] * in - a[k][1] * out;
                    s1[c] = s2[c] + b[k][2] * in - a[k][2] * out;
                    v[c] = out;
                }
            }
        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.counters["us_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(DeemphasisSinglePrecisionBaseline)->Arg(192)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

// The output gain on 84 channels, 256 frames: a steady gain (one scaling of the block) and a
// ramp (the gain changes every block), against the floor of one memcpy of the block.
void Gain84Channels(benchmark::State& state)
{
    // In place, the block decays towards zero: flushed, as the host bridge runs the graph.
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
    // A nonzero argument makes the target change on every block.
    const bool ramping = state.range(0) != 0;
    constexpr std::size_t frames = 256, channels = 84;
    tavrin::Gain gain;
    tavrin::AudioSource source;
    NullSink sink;
    tavrin::connect(source, gain);
    tavrin::connect(gain, sink);
    std::vector<float> x(frames * channels, 0.1f);
    float target = 0.5f;
    for (auto _ : state) {
        // Ramping alternates 0.7 and 0.5, so each block sees a target different from the last one.
        if (ramping) target = target == 0.5f ? 0.7f : 0.5f;
        // The atomic is stored in both modes, so the runs differ only in whether the value
        // changes.
        gain.targetGain.store(target);
        source.audio({x.data(), {frames, channels}}, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetLabel(ramping ? "ramp" : "steady");
}
BENCHMARK(Gain84Channels)->Arg(0)->Arg(1);

void CopyFloor84x256(benchmark::State& state)
{
    // The copy is 256 × 84 = 21504 floats, 86016 bytes, the same size as the block Gain84Channels
    // processes.
    std::vector<float> from(256 * 84, 0.1f), to(256 * 84);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size() * sizeof(float));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(CopyFloor84x256);

}  // namespace
