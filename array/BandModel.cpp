#include "array/BandModel.h"

#include "graph/HotLoop.h"

#include <cstring>

namespace tavrin {

namespace {

// The band's rows below nb times d (row i times d[i], row length m; the columns left of those the
// update computed from the symmetric element, in the model's column i), and of each row its part
// on and right of the diagonal as (C[i][r] d[r]) d[i]: that is the whitened block's (D C D)[r][i],
// C being exactly symmetric, so the block's lower triangle arrives by columns as the factor wants it.
ORBIPHON_HOT_LOOP
void whitenRows(const float* model, std::size_t stride, std::size_t m, std::size_t nb, const float* d, float* matrix,
                CholeskyFactor& whitened) noexcept
{
    for (std::size_t i = 0; i < nb; ++i) {
        const float scale = d[i];
        const float* own = model + i * stride;
        float* row = matrix + i * m;
        const std::size_t computedFrom = BandModel::firstColumn(i, m, stride);
        for (std::size_t j = 0; j < computedFrom; ++j) row[j] = model[j * stride + i] * scale;
        for (std::size_t j = computedFrom; j < m; ++j) row[j] = own[j] * scale;
        float* upper = whitened.upperRow(i);
        for (std::size_t r = i; r < nb; ++r) upper[r] = own[r] * d[r] * scale;
    }
}

}  // namespace

void BandModel::finishInto(float* matrix) noexcept
{
    flush();
    for (std::size_t i = 0; i < nb; ++i) {
        float* row = matrix + i * m;
        std::memcpy(row, model.data() + i * stride, sizeof(float) * m);
        // The part left of the computed columns, from the symmetric element (same products,
        // same order, so the same bits).
        const std::size_t computedFrom = firstColumn(i, m, stride);
        for (std::size_t j = 0; j < computedFrom; ++j) row[j] = model[j * stride + i];
    }
}

void BandModel::finishWhitenedInto(float* rows, const float* d, CholeskyFactor& whitened) noexcept
{
    flush();
    whitenRows(model.data(), stride, m, nb, d, rows, whitened);
}

// C[i][j] += sum_d S[d][i] S[d][j] for i < nb, on and right of the diagonal of the symmetric
// nb x nb block (a little more, to whole registers); finishInto mirrors the rest.
void BandModel::flush() noexcept
{
    blas::rankUpdateRows(nb, m, stride, collected, steering.data(), stride, model.data(), stride);
    collected = 0;
}

}  // namespace tavrin
