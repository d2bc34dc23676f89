#include "dsp/TransposedProducts.h"

#include "dsp/Blas.h"
#include "graph/HotLoop.h"

#if ORBIPHON_CPU_LEVELS
#include <immintrin.h>
#endif

namespace tavrin::blas {

namespace {

// Two passes of sgemvT2.
[[gnu::always_inline]] inline void pairwise(std::size_t rows, std::size_t cols, const float* a, std::size_t lda,
                                            const std::array<const float*, 4>& x,
                                            const std::array<float*, 4>& y) noexcept
{
    sgemvT2(rows, cols, a, lda, x[0], x[1], y[0], y[1]);
    sgemvT2(rows, cols, a, lda, x[2], x[3], y[2], y[3]);
}

}  // namespace

}  // namespace tavrin::blas

// One body per CPU level, picked once by the loader as for graph/HotLoop.h's clones (and under
// the same conditions; elsewhere the baseline body alone). Multiversioned functions are
// dispatched only where they are called, so these sit behind the public one.
#if ORBIPHON_CPU_LEVELS

namespace tavrin::blas {

namespace {

#define ORBIPHON_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma")))

// 16 floats. This CPU level runs a 512-bit multiply-add at the rate of a 256-bit one, and every
// lane is one output element with its own chain of multiply-adds over the rows, so the register
// width changes nothing in the arithmetic: each element gets the operations sgemvT2 gives it.
typedef float Wide __attribute__((vector_size(16 * sizeof(float))));
constexpr std::size_t wideWidth = 16;

// All four vectors in one pass over the rows, Registers 16-float registers of sums each; the last
// register's lanes from `cols` on are neither read nor written.
template <std::size_t Registers>
[[gnu::always_inline]] ORBIPHON_AVX512 inline void widePass(std::size_t rows, std::size_t cols, const float* a,
                                                            std::size_t lda, const std::array<const float*, 4>& x,
                                                            const std::array<float*, 4>& y) noexcept
{
    constexpr std::size_t last = Registers - 1;
    const auto lastLanes = static_cast<__mmask16>((1u << (cols - wideWidth * last)) - 1u);
    // Loads and stores by value (intrinsics): an accumulator whose address is taken, even by a
    // memcpy after the loop, is kept on the stack and stored on every row.
    Wide sum[4][Registers];
    #pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i)
        #pragma GCC unroll 4
        for (std::size_t b = 0; b < Registers; ++b) sum[i][b] = Wide{};
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = a + r * lda;
        Wide v[Registers];
        #pragma GCC unroll 4
        for (std::size_t b = 0; b < last; ++b) v[b] = Wide(_mm512_loadu_ps(row + wideWidth * b));
        v[last] = Wide(_mm512_maskz_loadu_ps(lastLanes, row + wideWidth * last));
        #pragma GCC unroll 4
        for (std::size_t i = 0; i < 4; ++i)
            #pragma GCC unroll 4
            for (std::size_t b = 0; b < Registers; ++b) sum[i][b] += x[i][r] * v[b];
    }
    #pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i) {
        #pragma GCC unroll 4
        for (std::size_t b = 0; b < last; ++b) _mm512_storeu_ps(y[i] + wideWidth * b, __m512(sum[i][b]));
        _mm512_mask_storeu_ps(y[i] + wideWidth * last, lastLanes, __m512(sum[i][last]));
    }
}

__attribute__((target("default"))) void perLevel(std::size_t rows, std::size_t cols, const float* a, std::size_t lda,
                                                 const std::array<const float*, 4>& x,
                                                 const std::array<float*, 4>& y) noexcept
{
    pairwise(rows, cols, a, lda, x, y);
}

ORBIPHON_AVX512 void perLevel(std::size_t rows, std::size_t cols, const float* a, std::size_t lda,
                              const std::array<const float*, 4>& x, const std::array<float*, 4>& y) noexcept
{
    // Up to three registers per vector (48 columns: the segment projections, and every channel
    // count of the array's orders less the four direct ones): 12 sums, all in registers.
    switch ((cols + wideWidth - 1) / wideWidth) {
    case 0: break;
    case 1: widePass<1>(rows, cols, a, lda, x, y); break;
    case 2: widePass<2>(rows, cols, a, lda, x, y); break;
    case 3: widePass<3>(rows, cols, a, lda, x, y); break;
    default: pairwise(rows, cols, a, lda, x, y); break;
    }
}

#undef ORBIPHON_AVX512

}  // namespace

}  // namespace tavrin::blas

#else

namespace tavrin::blas {
namespace {

void perLevel(std::size_t rows, std::size_t cols, const float* a, std::size_t lda, const std::array<const float*, 4>& x,
              const std::array<float*, 4>& y) noexcept
{
    pairwise(rows, cols, a, lda, x, y);
}

}  // namespace
}  // namespace tavrin::blas

#endif

namespace tavrin::blas {

void sgemvT4(std::size_t rows, std::size_t cols, const float* a, std::size_t lda, const std::array<const float*, 4>& x,
             const std::array<float*, 4>& y) noexcept
{
    perLevel(rows, cols, a, lda, x, y);
}

}  // namespace tavrin::blas
