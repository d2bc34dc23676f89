#pragma once
// The level-weighted blend of the parametric stage's smoother in one pass: the new matrix and
// the remembered one both receive the result, so the matrix is not streamed a second time to be
// remembered. Same arithmetic as blas::saxpby followed by a copy. Allocates and locks nothing.

#include <cstddef>

namespace tavrin::blas {

// y = alpha * x + beta * y over n elements, then x = y.
void saxpbyAndKeep(std::size_t n, float alpha, float* x, float beta, float* y) noexcept;

}  // namespace tavrin::blas
