#pragma once
// Cholesky factorisation and solve for the small symmetric positive-definite systems of the
// array processor (N up to 36). Both work in place, keep their scratch on the stack (the factor
// a transposed copy of the triangle, 18 KB at most) and allocate nothing.

#include "graph/mtrixref.h"

#include <array>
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

// Row stride of CholeskyFactor for an order: every register of 8 floats that the factor loads from
// a diagonal stays inside the row.
[[nodiscard]] constexpr std::size_t choleskyRowStride(std::size_t order) noexcept { return (order + 7) / 8 * 8 + 8; }

// The factor in the layout it is computed in: U = Lᵀ, row j from its diagonal on, in rows padded
// to whole vector registers. cholesky_notemplate copies the lower triangle into such a scratch and
// the factor back out (a transpose each way). A caller that can write the matrix row by row into
// it and solve from it where it stands saves both copies, and the solve reads the same factor
// with the same arithmetic, hence the same bits as the two functions above.
//
// [any thread] On the caller's stack (18 KB); allocates nothing.
class CholeskyFactor {
public:
    // Room for an order x order system; orders above maxCholeskyOrder are refused by factor().
    explicit CholeskyFactor(std::size_t order) noexcept;

    [[nodiscard]] std::size_t order() const noexcept { return n; }
    // Row j of the system's upper triangle (j < order): the caller writes A[j][j .. order), which
    // for the symmetric A is its column j from the diagonal on. Whatever the caller writes left of
    // the diagonal does not enter the factor.
    [[nodiscard]] float* upperRow(std::size_t j) noexcept { return u.data() + j * stride; }
    [[nodiscard]] const float* upperRow(std::size_t j) const noexcept { return u.data() + j * stride; }

    // Factors in place (the rows become U = Lᵀ); the status as cholesky_notemplate's.
    [[nodiscard]] CholeskyStatus factor() noexcept;
    // Given a successful factor(), overwrites the `order` rows of right-hand sides in `b` with X
    // such that A·X equals the old `b`, as elim_notemplate_vec does from L.
    void solve(mtrixref<float, 2> b) const noexcept;
    // solve(), and each row of X, once final, also blended into a solution kept from before:
    // out = keep·kept + fresh·X and kept = out, with the arithmetic of blas::saxpbyAndKeep (`out`
    // and `kept` laid out like `b`; `out` may not be `b`). The blend rides on the solve's last
    // pass instead of reading X once more.
    struct Blend {
        float* out;
        float* kept;
        float keep, fresh;
    };
    void solve(mtrixref<float, 2> b, const Blend& blend) const noexcept;

private:
    std::size_t n, stride;
    alignas(64) std::array<float, maxCholeskyOrder * choleskyRowStride(maxCholeskyOrder)> u;
};

}  // namespace tavrin
