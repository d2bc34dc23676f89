// The machine's own arithmetic rates, measured in the same run as the encoding benchmarks so that
// their floors are stated against this machine as it runs now.
#pragma once

#include "graph/HotLoop.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstddef>
#include <vector>

namespace bench {

// `count` fused multiply-adds on registers of type `Sums` (a vector of floats), twelve independent
// chains (enough to keep both FMA pipes busy through the latency of each), nothing read from
// memory. Inlined into the caller, so that it runs at the caller's CPU level.
template <class Sums>
[[gnu::always_inline]] inline float multiplyAddChains(std::size_t count, float a, float b)
{
    constexpr std::size_t width = sizeof(Sums) / sizeof(float);
    Sums s[12];
    for (std::size_t c = 0; c < 12; ++c) s[c] = Sums{} + static_cast<float>(c);
    for (std::size_t i = 0; i < count; i += 12)
        for (std::size_t c = 0; c < 12; ++c) s[c] = s[c] * a + b;
    Sums t{};
    for (std::size_t c = 0; c < 12; ++c) t += s[c];
    return t[0] + t[width - 1];
}

// The chains on 8-lane registers, at the best CPU level this machine has.
ORBIPHON_HOT_LOOP
static float multiplyAddOnly(std::size_t count, float a, float b)
{
    typedef float EightLanes __attribute__((vector_size(8 * sizeof(float))));
    return multiplyAddChains<EightLanes>(count, a, b);
}

// The machine's sgemm rate (serial OpenBLAS, 256 x 256 x 256), the base of floor (b).
inline void SgemmRate(benchmark::State& state)
{
    const int n = 256;
    std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n, 0.0f);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["GFLOPs"] =
        benchmark::Counter(2.0 * n * n * n * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

}  // namespace bench
