#pragma once
// Level-1 vector operations over contiguous floats, with the arithmetic of the BLAS calls they
// stand for. Plain loops: on the 36-84 floats they see here a library call costs more than it
// saves.

#include <cstddef>

namespace tavrin::vec {

// x <- alpha * x
inline void scal(std::size_t n, float alpha, float* x) noexcept
{
    for (std::size_t i = 0; i < n; ++i) x[i] = alpha * x[i];
}

// y <- alpha * x + beta * y
inline void axpby(std::size_t n, float alpha, const float* x, float beta, float* y) noexcept
{
    for (std::size_t i = 0; i < n; ++i) y[i] = alpha * x[i] + beta * y[i];
}

}  // namespace tavrin::vec
