#pragma once
// Cholesky factorisation and solve for the small symmetric positive-definite systems of the
// array processor (N up to 36). Both work in place, keep their scratch on the stack (the factor
// a transposed copy of the triangle, 18 KB at most) and allocate nothing.

#include "graph/mtrixref.h"

#include <cstddef>

namespace tavrin {

// Largest N the stack scratch holds (the array processor's systems have up to 36 unknowns);
// larger systems are refused untouched.
inline constexpr std::size_t maxCholeskyOrder = 64;

enum class CholeskyStatus {
    ok,
    zeroPivot,      // a pivot below the smallest normal float: its diagonal became exactly 0
    negativePivot,  // the matrix is not positive definite: NaN follows
    nonFinite,      // a pivot was infinite or NaN (non-finite input)
    tooLarge,       // N > maxCholeskyOrder: nothing was done
};

// Factors the N x N matrix in `a` (N = dim0, row stride dim1) into L with L·Lᵀ = A. Reads and
// writes only the lower triangle. Returns the first failing pivot's kind; the factor of good
// input is the same whatever the status reporting.
[[nodiscard]] CholeskyStatus cholesky_notemplate(mtrixref<float, 2> a) noexcept;

// Given L from cholesky_notemplate in `a`, overwrites the N rows of right-hand sides in `b`
// (row-major, M = dim1 columns) with X such that (L·Lᵀ)·X equals the old `b`.
void elim_notemplate_vec(mtrixref<float, 2> a, mtrixref<float, 2> b) noexcept;

}  // namespace tavrin
