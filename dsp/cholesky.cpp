#include "dsp/cholesky.h"

#include "dsp/Blas.h"
#include "dsp/vectorops.h"
#include "graph/HotLoop.h"

#include <array>
#include <cmath>
#include <limits>

namespace tavrin {

namespace {

constexpr float smallestNormal = std::numeric_limits<float>::min();

CholeskyStatus classifyPivot(float d) noexcept
{
    if (!std::isfinite(d)) return CholeskyStatus::nonFinite;
    if (d < 0.0f && -d >= smallestNormal) return CholeskyStatus::negativePivot;
    if (std::fabs(d) < smallestNormal) return CholeskyStatus::zeroPivot;
    return CholeskyStatus::ok;
}

}  // namespace

// Right-looking: once column j of L is known, it is subtracted from the rows below, each row's
// part an axpy along the row (vectorised, no dependent chain of additions). Every element still
// receives its subtractions in the order of j, as in the dot-product form.
ORBIPHON_HOT_LOOP
CholeskyStatus cholesky_notemplate(mtrixref<float, 2> a) noexcept
{
    const std::size_t order = a.dim[0];
    if (order > maxCholeskyOrder) return CholeskyStatus::tooLarge;
    std::array<float, maxCholeskyOrder> column;  // L[i][j] for i > j, contiguous
    CholeskyStatus status = CholeskyStatus::ok;

    for (std::size_t j = 0; j < order; ++j) {
        float* rowJ = a.row(j);
        const float d = rowJ[j];

        // Reciprocal square root refined by one Newton step; the root follows as d·r.
        const float y = 1.0f / std::sqrt(d);
        const float r = 0.5f * y * (3.0f - d * y * y);
        rowJ[j] = std::fabs(d) < smallestNormal ? 0.0f : d * r;
        if (status == CholeskyStatus::ok) status = classifyPivot(d);

        for (std::size_t i = j + 1; i < order; ++i) {
            float* rowI = a.row(i);
            rowI[j] *= r;
            column[i] = rowI[j];
        }
        for (std::size_t i = j + 1; i < order; ++i)
            vec::axpby(i - j, -column[i], column.data() + j + 1, 1.0f, a.row(i) + j + 1);
    }
    return status;
}

void elim_notemplate_vec(mtrixref<float, 2> a, mtrixref<float, 2> b) noexcept
{
    const std::size_t order = a.dim[0];
    const std::size_t columns = b.dim[1];
    if (order > maxCholeskyOrder) return;
    std::array<float, maxCholeskyOrder> pivotReciprocal;
    for (std::size_t i = 0; i < order; ++i) pivotReciprocal[i] = 1.0f / a(i, i);

    // Each row of the right-hand sides stays in registers while the rows solved before it are
    // subtracted (in the order of the dot-product form).
    const std::size_t lda = a.dim[1], ldb = b.dim[1];
    for (std::size_t i = 0; i < order; ++i)  // L·Y = B
        blas::subtractRows(i, columns, a.row(i), 1, b.data, ldb, pivotReciprocal[i], b.row(i));
    for (std::size_t i = order; i-- > 0;)  // Lᵀ·X = Y
        blas::subtractRows(order - 1 - i, columns, a.row(i + 1) + i, lda, b.row(i + 1), ldb, pivotReciprocal[i],
                           b.row(i));
}

}  // namespace tavrin
