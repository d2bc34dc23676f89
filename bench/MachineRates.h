// The machine's own arithmetic rates, measured in the same run as the encoding benchmarks so that
// their floors are stated against this machine as it runs now.
#pragma once

#include "graph/HotLoop.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstddef>
#include <vector>

namespace bench {

// `count` fused multiply-adds on 8-lane registers, twelve independent chains (enough to keep
// both FMA pipes busy through the latency of each), nothing read from memory.
ORBIPHON_HOT_LOOP
static float multiplyAddOnly(std::size_t count, float a, float b)
{
    typedef float Sums __attribute__((vector_size(32)));
    Sums s[12];
    for (std::size_t c = 0; c < 12; ++c) s[c] = Sums{} + static_cast<float>(c);
    for (std::size_t i = 0; i < count; i += 12)
        for (std::size_t c = 0; c < 12; ++c) s[c] = s[c] * a + b;
    Sums t{};
    for (std::size_t c = 0; c < 12; ++c) t += s[c];
    return t[0] + t[7];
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
