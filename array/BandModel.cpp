#include "array/BandModel.h"

#include "dsp/Lanes.h"
#include "graph/HotLoop.h"

#include <cstring>

namespace tavrin {

namespace {

using Quad = lanes::Half;

[[gnu::always_inline]] inline Quad loadQuad(const float* p) noexcept
{
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Columns [column, column + 4) of the group's `rows` rows from `row` (rows of `m` in `out`), times
// d: the symmetric elements, 4 x 4 from the model's rows `column`.. at columns `row`.., transposed
// in registers. Each element is the one product finishInto's mirror and the scaling make.
[[gnu::always_inline]] inline void mirrorBlock(const float* model, std::size_t stride, std::size_t row, std::size_t rows,
                                               std::size_t column, std::size_t m, const float* d, float* out) noexcept
{
    const float* from = model + column * stride + row;
    const Quad r0 = loadQuad(from), r1 = loadQuad(from + stride), r2 = loadQuad(from + 2 * stride),
               r3 = loadQuad(from + 3 * stride);
    const Quad t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const Quad t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    const Quad columns[4] = {__builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t0, t2, 2, 3, 6, 7),
                             __builtin_shufflevector(t1, t3, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
    for (std::size_t t = 0; t < rows; ++t) {
        const Quad scaled = columns[t] * d[row + t];
        std::memcpy(out + (row + t) * m + column, &scaled, sizeof scaled);
    }
}

// dst[j] = src[j] * scale, or (src[j] * d[j]) * scale when Weighted, for j < n: in registers of 8
// and 4 floats and a scalar rest (rows are short: a vectorised loop's set-up would cost more).
template <bool Weighted>
[[gnu::always_inline]] inline void scaleRow(const float* src, const float* d, float scale, float* dst,
                                            std::size_t n) noexcept
{
    std::size_t j = 0;
    for (; j + lanes::width <= n; j += lanes::width) {
        lanes::Lanes v = lanes::load(src + j);
        if constexpr (Weighted) v *= lanes::load(d + j);
        lanes::store(dst + j, v * scale);
    }
    if (j + 4 <= n) {
        Quad v = loadQuad(src + j);
        if constexpr (Weighted) v *= loadQuad(d + j);
        v *= scale;
        std::memcpy(dst + j, &v, sizeof v);
        j += 4;
    }
    for (; j < n; ++j) dst[j] = Weighted ? src[j] * d[j] * scale : src[j] * scale;
}

// The band's rows below nb times d (row i times d[i], row length m; the columns left of those the
// update computed from the symmetric elements), and of each row its part on and right of the
// diagonal as (C[i][r] d[r]) d[i]: that is the whitened block's (D C D)[r][i], C being exactly
// symmetric, so the block's lower triangle arrives by columns as the factor wants it. The update
// computes a group of four rows from one column on, a multiple of 4, so the rest is mirrored in
// 4 x 4 blocks; the factor's rows are written from the group's first column (what lies left of a
// diagonal is not read), so that every row's part starts on a multiple of 4.
ORBIPHON_HOT_LOOP
void whitenRows(const float* model, std::size_t stride, std::size_t m, std::size_t nb, const float* d, float* out,
                CholeskyFactor& whitened) noexcept
{
    constexpr std::size_t group = blas::rankUpdateRowGroup;
    static_assert(group == 4, "mirrored in blocks of 4 x 4");
    for (std::size_t first = 0; first < nb; first += group) {
        const std::size_t rows = std::min(group, nb - first);
        const std::size_t computedFrom = BandModel::firstColumn(first, m, stride);
        for (std::size_t column = 0; column < computedFrom; column += group)
            mirrorBlock(model, stride, first, rows, column, m, d, out);
        for (std::size_t i = first; i < first + rows; ++i) {
            const float* own = model + i * stride;
            scaleRow<false>(own + computedFrom, nullptr, d[i], out + i * m + computedFrom, m - computedFrom);
            scaleRow<true>(own + first, d + first, d[i], whitened.upperRow(i) + first, nb - first);
        }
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
    if (collected == 0) {
        // No vectors at all: the model is 0.
        if (!started) std::fill(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(nb * stride), 0.0f);
    } else {
        blas::rankUpdateRows(plan, collected, steering.data(), stride, model.data(), stride,
                             started ? blas::RankUpdateInto::existing : blas::RankUpdateInto::zero);
    }
    started = true;
    collected = 0;
}

}  // namespace tavrin
