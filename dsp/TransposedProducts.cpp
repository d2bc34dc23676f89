#include "dsp/TransposedProducts.h"

#include "dsp/Blas.h"
#include "dsp/Lanes.h"
#include "dsp/NarrowWidths.h"
#include "graph/HotLoop.h"

namespace tavrin::blas {

namespace {

using lanes::Lanes;
using lanes::width;

// The first 4 Quads columns for all four vectors in one pass over the rows: 4 (Quads / 2 + 1)
// sums in registers, each row's values loaded once. Per element the same operations, in the
// same order, as sgemvT2's narrow pass.
template <std::size_t Quads>
[[gnu::always_inline]] inline void narrowPass(std::size_t rows, const float* a, std::size_t lda,
                                              const std::array<const float*, 4>& x,
                                              const std::array<float*, 4>& y) noexcept
{
    constexpr std::size_t full = Quads / 2;
    constexpr bool half = Quads % 2 != 0;
    constexpr std::size_t registers = full + (half ? 1 : 0);
    Lanes sum[4][registers] = {};
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = a + r * lda;
        for (std::size_t b = 0; b < registers; ++b) {
            const Lanes v = half && b == full ? lanes::loadHalf(row + b * width) : lanes::load(row + b * width);
            for (std::size_t i = 0; i < 4; ++i) sum[i][b] += x[i][r] * v;
        }
    }
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t b = 0; b < registers; ++b) {
            if (half && b == full)
                lanes::storeHalf(y[i] + b * width, sum[i][b]);
            else
                lanes::store(y[i] + b * width, sum[i][b]);
        }
}

// Two passes of sgemvT2 over the columns from j.
[[gnu::always_inline]] inline void pairwise(std::size_t rows, std::size_t cols, const float* a, std::size_t lda,
                                            const std::array<const float*, 4>& x, const std::array<float*, 4>& y,
                                            std::size_t j) noexcept
{
    if (j >= cols) return;
    sgemvT2(rows, cols - j, a + j, lda, x[0], x[1], y[0] + j, y[1] + j);
    sgemvT2(rows, cols - j, a + j, lda, x[2], x[3], y[2] + j, y[3] + j);
}

[[gnu::always_inline]] inline void onePass(std::size_t rows, std::size_t cols, const float* a, std::size_t lda,
                                           const std::array<const float*, 4>& x,
                                           const std::array<float*, 4>& y) noexcept
{
    if (cols > 4 * widestNarrowQuads) return pairwise(rows, cols, a, lda, x, y, 0);
    withNarrowWidth(cols / 4, [&]<std::size_t Quads>() __attribute__((always_inline)) {
        narrowPass<Quads>(rows, a, lda, x, y);
    });
    // The last cols % 4 columns as sgemvT2 sums them.
    pairwise(rows, cols, a, lda, x, y, cols / 4 * 4);
}

// One body per CPU level, picked once by the loader as for graph/HotLoop.h's clones (and under
// the same conditions; elsewhere the baseline body alone). Multiversioned functions are
// dispatched only where they are called, so these sit behind the public one.
#if ORBIPHON_CPU_LEVELS
__attribute__((target("default"))) void perLevel(std::size_t rows, std::size_t cols, const float* a, std::size_t lda,
                                                 const std::array<const float*, 4>& x,
                                                 const std::array<float*, 4>& y) noexcept
{
    pairwise(rows, cols, a, lda, x, y, 0);
}
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma"))) void perLevel(
    std::size_t rows, std::size_t cols, const float* a, std::size_t lda, const std::array<const float*, 4>& x,
    const std::array<float*, 4>& y) noexcept
{
    onePass(rows, cols, a, lda, x, y);
}
#else
void perLevel(std::size_t rows, std::size_t cols, const float* a, std::size_t lda,
              const std::array<const float*, 4>& x, const std::array<float*, 4>& y) noexcept
{
    pairwise(rows, cols, a, lda, x, y, 0);
}
#endif

}  // namespace

void sgemvT4(std::size_t rows, std::size_t cols, const float* a, std::size_t lda, const std::array<const float*, 4>& x,
             const std::array<float*, 4>& y) noexcept
{
    perLevel(rows, cols, a, lda, x, y);
}

}  // namespace tavrin::blas
