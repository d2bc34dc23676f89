#pragma once
// Four vectors through one transposed matrix at once, for the parametric stage's products of
// two split-complex vectors (two bins) with the same real matrix. Allocates and locks nothing.

#include <array>
#include <cstddef>

namespace tavrin::blas {

// y[i] = A^T x[i] for i = 0..3 (x[i] has `rows` entries, y[i] `cols`), each element summed over
// the rows in order exactly as blas::sgemvT2 sums it, so the results have the same bits as
// sgemvT2 on the pairs (x[0], x[1]) and (x[2], x[3]). On CPUs with AVX-512, for cols <= 48, one
// pass over A serves all four, 16 columns per register: each column's sum is one lane's chain of
// multiply-adds as in sgemvT2's 8-lane registers, so half the multiply-adds give the same bits.
void sgemvT4(std::size_t rows, std::size_t cols, const float* a, std::size_t lda, const std::array<const float*, 4>& x,
             const std::array<float*, 4>& y) noexcept;

}  // namespace tavrin::blas
