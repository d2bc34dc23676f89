// The block filters' inner loops one by one, each against the loop it replaced, compiled here
// for baseline x86-64 as the library was ("previous"). The kernels run the clone the loader
// picked for this CPU. Sizes as the chains use them: 84 capsule channels or 36 ambisonic
// channels, 192-frame hops at 48 kHz (F = 1024), host blocks of 256.

#include "dsp/BlockKernels.h"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace {

// Sets flush-to-zero and denormals-are-zero in this thread's MXCSR, so values that shrink below
// the normal range become zero instead of running slowly. Each Previous and Kernel pair that
// scales data calls it, so both sides run under the same rule.
void flushDenormals()
{
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
}

// Seeded with 1, so any two calls with the same count return the same values. A Previous and a
// Kernel benchmark therefore start from identical data.
std::vector<float> noise(std::size_t count)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& x : v) x = u(rng);
    return v;
}

// ---- analysis window: interleaved 192 × 84 block into 84 rows of 1024 ------------------------

constexpr std::size_t hop = 192, capsules = 84, fftSize = 1024, ambisonic = 36;

struct WindowData {
    // `block` is frame-major (the 84 capsules of a frame are adjacent), `weight` has one value per
    // frame of the hop, and `rows` holds 84 rows of fftSize.
    std::vector<float> block = noise(hop * capsules), weight = noise(hop), rows = std::vector<float>(capsules * fftSize);
};

void AnalysisWindowPrevious(benchmark::State& state)
{
    WindowData d;
    for (auto _ : state) {
        for (std::size_t c = 0; c < capsules; ++c) {
            // Only columns 320 to 511 of each row are written (320 + 192 = 512). The kernel below
            // gets the same placement through `rows + 320` and a row stride of fftSize.
            float* row = d.rows.data() + c * fftSize + 320;
            for (std::size_t k = 0; k < hop; ++k) row[k] = d.weight[k] * d.block[k * capsules + c];
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(AnalysisWindowPrevious);

void AnalysisWindowKernel(benchmark::State& state)
{
    WindowData d;
    for (auto _ : state) {
        tavrin::kernels::windowIntoRows(d.block.data(), capsules, hop, capsules, d.weight.data(), d.rows.data() + 320,
                                        fftSize);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(AnalysisWindowKernel);

// ---- synthesis: taper and scale of 36 rows of 1024, then overlap-add into a 192 × 36 block ----

struct SynthesisData {
    // The 640 taper values cover both ends of a row: the first 320 go on columns 0 to 319, the
    // last 320 on columns 704 to 1023 (704 + 320 = 1024).
    std::vector<float> frames = noise(ambisonic * fftSize), taper = noise(640), sums = noise(ambisonic * fftSize),
                       output = std::vector<float>(hop * ambisonic);
};

void SynthesisTaperPrevious(benchmark::State& state)
{
    flushDenormals();
    SynthesisData d;
    float scale = 1.0f / 1024.0f;
    for (auto _ : state) {
        for (std::size_t c = 0; c < ambisonic; ++c) {
            float* row = d.frames.data() + c * fftSize;
            for (std::size_t k = 0; k < 320; ++k) {
                row[k] *= d.taper[k];
                row[704 + k] *= d.taper[320 + k];
            }
            // Every column, tapered or not, is then scaled, so the taper and the scale make two
            // passes over the ends of each row.
            for (std::size_t k = 0; k < fftSize; ++k) row[k] *= scale;
        }
        // `scale` alternates between 1/1024 and 1024 from one iteration to the next. The taper
        // values lie within ±1 and still shrink the rows, which is why denormals are flushed.
        scale = 1.0f / scale;  // keeps the rows in range
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SynthesisTaperPrevious);

void SynthesisTaperKernel(benchmark::State& state)
{
    flushDenormals();
    SynthesisData d;
    float scale = 1.0f / 1024.0f;
    for (auto _ : state) {
        for (std::size_t c = 0; c < ambisonic; ++c) {
            float* row = d.frames.data() + c * fftSize;
            tavrin::kernels::multiply(row, d.taper.data(), 320);
            tavrin::kernels::multiply(row + 704, d.taper.data() + 320, 320);
            tavrin::kernels::scale(row, fftSize, scale);
        }
        scale = 1.0f / scale;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SynthesisTaperKernel);

void OverlapAddPrevious(benchmark::State& state)
{
    flushDenormals();
    SynthesisData d;
    for (auto _ : state) {
        for (std::size_t c = 0; c < ambisonic; ++c) {
            const float* frame = d.frames.data() + c * fftSize;
            float* sum = d.sums.data() + c * fftSize;
            // Output is interleaved, with channel c of frame k at k·36 + c, and takes the first
            // hop samples of accumulator plus frame.
            for (std::size_t k = 0; k < hop; ++k) d.output[k * ambisonic + c] = sum[k] + frame[k];
            std::copy(sum + hop, sum + fftSize, sum);
            std::fill(sum + fftSize - hop, sum + fftSize, 0.0f);
            // With fftSize 1024 and hop 192, the accumulator becomes old sum[192..1023] +
            // frame[192..1023] in its first 832 places and zeros in the last 192.
            for (std::size_t k = 0; k + hop < fftSize; ++k) sum[k] += frame[hop + k];
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(OverlapAddPrevious);

void OverlapAddKernel(benchmark::State& state)
{
    flushDenormals();
    SynthesisData d;
    for (auto _ : state) {
        for (std::size_t c = 0; c < ambisonic; ++c)
            tavrin::kernels::overlapAdd(d.sums.data() + c * fftSize, d.frames.data() + c * fftSize, fftSize, hop,
                                        d.output.data() + c, ambisonic);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(OverlapAddKernel);

// ---- gain on a 256 × 84 block: a ramp (one BLAS call per frame before) and a steady gain -----

constexpr std::size_t hostFrames = 256;

void GainRampPrevious(benchmark::State& state)
{
    flushDenormals();
    std::vector<float> block = noise(hostFrames * capsules);
    for (auto _ : state) {
        // Frame f gets gain 0.9 + f·0.2/256, so frame 0 gets 0.9 and frame 255 about 1.099.
        const float step = 0.2f / static_cast<float>(hostFrames);
        for (std::size_t f = 0; f < hostFrames; ++f)
            cblas_sscal(static_cast<blasint>(capsules), 0.9f + static_cast<float>(f) * step, block.data() + f * capsules, 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(GainRampPrevious);

void GainRampKernel(benchmark::State& state)
{
    flushDenormals();
    std::vector<float> block = noise(hostFrames * capsules);
    for (auto _ : state) {
        // The kernel gets the same start gain and per-frame step, in one call.
        tavrin::kernels::rampFrames(block.data(), hostFrames, capsules, 0.9f, 0.2f / static_cast<float>(hostFrames));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(GainRampKernel);

void GainSteadyPrevious(benchmark::State& state)
{
    flushDenormals();
    std::vector<float> block = noise(hostFrames * capsules);
    for (auto _ : state) {
        // A single call covers all 256 × 84 = 21504 samples. Because 0.99 compounds across
        // iterations, the values fall steadily toward zero.
        cblas_sscal(static_cast<blasint>(block.size()), 0.99f, block.data(), 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(GainSteadyPrevious);

void GainSteadyKernel(benchmark::State& state)
{
    flushDenormals();
    std::vector<float> block = noise(hostFrames * capsules);
    for (auto _ : state) {
        tavrin::kernels::scale(block.data(), block.size(), 0.99f);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(GainSteadyKernel);

}  // namespace
