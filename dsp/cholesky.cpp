#include "dsp/cholesky.h"

#include "dsp/Lanes.h"
#include "dsp/NarrowWidths.h"
#include "graph/HotLoop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace tavrin {

namespace {

using lanes::Lanes;
using lanes::width;

constexpr float smallestNormal = std::numeric_limits<float>::min();

CholeskyStatus classifyPivot(float d) noexcept
{
    if (!std::isfinite(d)) return CholeskyStatus::nonFinite;
    if (d < 0.0f && -d >= smallestNormal) return CholeskyStatus::negativePivot;
    if (std::fabs(d) < smallestNormal) return CholeskyStatus::zeroPivot;
    return CholeskyStatus::ok;
}

// ---- Factor ----------------------------------------------------------------------------------
// The factor is computed as U = Lᵀ in a stack scratch: row j of U is column j of L, and it needs
// only the rows above it, row j being A's column j minus U[k][j] times row k for every k < j.
// Two rows are computed at once, held in registers across the whole sum, so each earlier row is
// loaded once for both and the two sums run side by side; the second row then subtracts the
// first. Every element receives its subtractions in the order of k, the products of the
// dot-product form. Both rows are held from the first one's diagonal (unaligned), so the pivots
// sit in fixed lanes: the pivot chain, one square root and division per row, runs without
// trips through memory. Rows are padded with zeros far enough for whole registers.

// The pivot d's reciprocal square root, refined by one Newton step, and the root d·r (exactly 0
// when d is below the smallest normal float); the first failing pivot's kind goes to `status`.
struct Pivot {
    float reciprocal, root;
};

[[gnu::always_inline]] inline Pivot pivotOf(float d, CholeskyStatus& status) noexcept
{
    const float estimate = 1.0f / std::sqrt(d);
    const float r = 0.5f * estimate * (3.0f - d * estimate * estimate);
    if (status == CholeskyStatus::ok) status = classifyPivot(d);
    return {r, std::fabs(d) < smallestNormal ? 0.0f : d * r};
}

// Rows j (and j + 1 when Pair) of U from the rows above, `Regs` registers from column j.
template <std::size_t Regs, bool Pair>
[[gnu::always_inline]] inline void factorRows(float* u, std::size_t stride, std::size_t j,
                                              CholeskyStatus& status) noexcept
{
    float* const row0 = u + j * stride + j;  // from its diagonal
    float* const row1 = row0 + stride;       // from one left of its diagonal
    Lanes y0[Regs], y1[Regs];
    for (std::size_t b = 0; b < Regs; ++b) {
        y0[b] = lanes::load(row0 + b * width);
        if constexpr (Pair) y1[b] = lanes::load(row1 + b * width);
    }
    for (std::size_t k = 0; k < j; ++k) {
        const float* earlier = u + k * stride + j;
        const float f0 = earlier[0];
        const float f1 = Pair ? earlier[1] : 0.0f;
        for (std::size_t b = 0; b < Regs; ++b) {
            const Lanes v = lanes::load(earlier + b * width);
            y0[b] -= f0 * v;
            if constexpr (Pair) y1[b] -= f1 * v;
        }
    }

    const Pivot p0 = pivotOf(y0[0][0], status);
    for (std::size_t b = 0; b < Regs; ++b) y0[b] *= p0.reciprocal;
    y0[0][0] = p0.root;
    for (std::size_t b = 0; b < Regs; ++b) lanes::store(row0 + b * width, y0[b]);
    if constexpr (Pair) {
        const float f = y0[0][1];
        for (std::size_t b = 0; b < Regs; ++b) y1[b] -= f * y0[b];
        const Pivot p1 = pivotOf(y1[0][1], status);
        for (std::size_t b = 0; b < Regs; ++b) y1[b] *= p1.reciprocal;
        y1[0][0] = 0.0f;  // left of the diagonal
        y1[0][1] = p1.root;
        for (std::size_t b = 0; b < Regs; ++b) lanes::store(row1 + b * width, y1[b]);
    }
}

template <bool Pair>
[[gnu::always_inline]] inline void factorRowsAt(float* u, std::size_t stride, std::size_t order, std::size_t j,
                                                CholeskyStatus& status) noexcept
{
    static_assert(maxCholeskyOrder <= 8 * width, "rows of more than eight registers");
    switch ((order - j + width - 1) / width) {
    case 1: factorRows<1, Pair>(u, stride, j, status); break;
    case 2: factorRows<2, Pair>(u, stride, j, status); break;
    case 3: factorRows<3, Pair>(u, stride, j, status); break;
    case 4: factorRows<4, Pair>(u, stride, j, status); break;
    case 5: factorRows<5, Pair>(u, stride, j, status); break;
    case 6: factorRows<6, Pair>(u, stride, j, status); break;
    case 7: factorRows<7, Pair>(u, stride, j, status); break;
    default: factorRows<8, Pair>(u, stride, j, status); break;
    }
}

static_assert(choleskyRowStride(1) == 2 * width, "rows of whole registers and one more");

// The pairs of rows, then a last single row: U from A's upper triangle, in place.
[[gnu::always_inline]] inline CholeskyStatus factorInPlace(float* u, std::size_t stride, std::size_t order) noexcept
{
    CholeskyStatus status = CholeskyStatus::ok;
    std::size_t j = 0;
    for (; j + 2 <= order; j += 2) factorRowsAt<true>(u, stride, order, j, status);
    if (j < order) factorRowsAt<false>(u, stride, order, j, status);
    return status;
}

// The 8 x 8 block at dst = transpose of the one at src, in registers.
[[gnu::always_inline]] inline void transpose8x8(const float* src, std::size_t lds, float* dst, std::size_t ldd) noexcept
{
    Lanes r[8], t[8];
    for (std::size_t i = 0; i < 8; ++i) r[i] = lanes::load(src + i * lds);
    for (std::size_t i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (std::size_t i = 0; i < 8; i += 4)
        for (std::size_t h = 0; h < 2; ++h) {
            r[i + h] = __builtin_shufflevector(t[i + h], t[i + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            r[i + h + 2] = __builtin_shufflevector(t[i + h], t[i + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    // r[0], r[2], r[1], r[3] now hold the result's rows 0 and 4, 1 and 5, 2 and 6, 3 and 7 from
    // source rows 0..3 (low half, high half); r[4..7] the same from source rows 4..7.
    constexpr std::size_t order[4] = {0, 2, 1, 3};
    for (std::size_t i = 0; i < 4; ++i) {
        const Lanes low = r[order[i]], high = r[order[i] + 4];
        lanes::store(dst + i * ldd, __builtin_shufflevector(low, high, 0, 1, 2, 3, 8, 9, 10, 11));
        lanes::store(dst + (i + 4) * ldd, __builtin_shufflevector(low, high, 4, 5, 6, 7, 12, 13, 14, 15));
    }
}

// dst[r][c] = src[c][r] over the triangle c >= r (Upper) or c <= r of an n x n matrix: the 8 x 8
// blocks off the diagonal through registers, the diagonal blocks and the edges element by element.
template <bool Upper>
[[gnu::always_inline]] inline void transposeTriangle(const float* src, std::size_t lds, float* dst, std::size_t ldd,
                                                     std::size_t n) noexcept
{
    for (std::size_t rb = 0; rb < n; rb += width)
        for (std::size_t cb = Upper ? rb : 0; cb <= (Upper ? n - 1 : rb); cb += width) {
            if (cb != rb && rb + width <= n && cb + width <= n) {
                transpose8x8(src + cb * lds + rb, lds, dst + rb * ldd + cb, ldd);
                continue;
            }
            for (std::size_t r = rb; r < std::min(rb + width, n); ++r)
                for (std::size_t c = cb; c < std::min(cb + width, n); ++c)
                    if (Upper ? c >= r : c <= r) dst[r * ldd + c] = src[c * lds + r];
        }
}

// What the factor reads of a row besides A's upper triangle: 0 just left of the diagonal (the
// second row of a pair is loaded from there) and in the padding.
[[gnu::always_inline]] inline void clearMargins(float* u, std::size_t stride, std::size_t order) noexcept
{
    for (std::size_t j = 0; j < order; ++j) {
        float* row = u + j * stride;
        lanes::store(row + (j > 0 ? j - 1 : 0), Lanes{});
        lanes::store(row + order, Lanes{});
    }
}

// Row j of U holds A's column j (the lower triangle of `a`) from the diagonal on.
[[gnu::always_inline]] inline void copyColumnsToRows(mtrixref<float, 2> a, float* u, std::size_t stride) noexcept
{
    clearMargins(u, stride, a.dim[0]);
    transposeTriangle<true>(a.data, a.dim[1], u, stride, a.dim[0]);
}

[[gnu::always_inline]] inline void copyRowsToColumns(const float* u, std::size_t stride, mtrixref<float, 2> a) noexcept
{
    transposeTriangle<false>(u, stride, a.data, a.dim[1], a.dim[0]);
}

// ---- Solve -----------------------------------------------------------------------------------
// One or two rows of a triangular substitution over the same `count` solved rows x (row length
// ld), in registers throughout: y0 = s0 (y0 - sum_r c0[r] x_r), then (Pair) y1 = s1 (y1 - sum_r
// c1[r] x_r - link y0), each sum in the order of r, the new y0 last. Coefficient r at
// c0[r * cstride], c1[r * cstride]. Every column gets the same vector operations, the last one to
// three columns of a row in a register of their own: a scalar loop there would be vectorised by
// the compiler or not depending on the strides, and round differently. A solve that blends its
// result into a remembered one (CholeskyFactor::Blend) does so as the backward pass stores each row.
struct RowPair {
    const float* c0;
    const float* c1;
    std::size_t cstride;
    float link, s0, s1;
    float* y0;
    float* y1;
    // When out0 is set, each finished row is also blended: out = keep kept + fresh y, kept = out.
    float* out0 = nullptr;
    float* out1 = nullptr;
    float* kept0 = nullptr;
    float* kept1 = nullptr;
    float keep = 0.0f, fresh = 0.0f;
};

// keep kept + fresh x: the arithmetic of blas::saxpbyAndKeep, in whatever register.
template <class Vector>
[[gnu::always_inline]] inline Vector blendOf(float keep, Vector kept, float fresh, Vector x) noexcept
{
    return keep * kept + fresh * x;
}

// The first `Count` floats at p, the rest of the register 0 (Count < 4).
template <std::size_t Count>
[[gnu::always_inline]] inline lanes::Half loadFirst(const float* p) noexcept
{
    lanes::Half h{};
    for (std::size_t i = 0; i < Count; ++i) h[i] = p[i];
    return h;
}

template <std::size_t Count>
[[gnu::always_inline]] inline void storeFirst(float* p, lanes::Half h) noexcept
{
    for (std::size_t i = 0; i < Count; ++i) p[i] = h[i];
}

// The columns [col, col + 4 Quads) of a row pair.
template <std::size_t Quads, bool Pair>
[[gnu::always_inline]] inline void substituteQuads(const RowPair& p, std::size_t count, std::size_t col,
                                                   const float* x, std::size_t ld) noexcept
{
    constexpr std::size_t full = Quads / 2;
    constexpr bool half = Quads % 2 != 0;
    Lanes v0[full + 1], v1[full + 1];
    for (std::size_t b = 0; b < full; ++b) {
        v0[b] = lanes::load(p.y0 + col + b * width);
        if constexpr (Pair) v1[b] = lanes::load(p.y1 + col + b * width);
    }
    if constexpr (half) {
        v0[full] = lanes::loadHalf(p.y0 + col + full * width);
        if constexpr (Pair) v1[full] = lanes::loadHalf(p.y1 + col + full * width);
    }
    for (std::size_t r = 0; r < count; ++r) {
        const float f0 = p.c0[r * p.cstride], f1 = Pair ? p.c1[r * p.cstride] : 0.0f;
        const float* row = x + r * ld + col;
        for (std::size_t b = 0; b < full; ++b) {
            const Lanes a = lanes::load(row + b * width);
            v0[b] -= f0 * a;
            if constexpr (Pair) v1[b] -= f1 * a;
        }
        if constexpr (half) {
            const Lanes a = lanes::loadHalf(row + full * width);
            v0[full] -= f0 * a;
            if constexpr (Pair) v1[full] -= f1 * a;
        }
    }
    constexpr std::size_t used = full + (half ? 1 : 0);
    for (std::size_t b = 0; b < used; ++b) {
        v0[b] = p.s0 * v0[b];
        if constexpr (Pair) {
            v1[b] -= p.link * v0[b];
            v1[b] = p.s1 * v1[b];
        }
    }
    for (std::size_t b = 0; b < full; ++b) {
        lanes::store(p.y0 + col + b * width, v0[b]);
        if constexpr (Pair) lanes::store(p.y1 + col + b * width, v1[b]);
    }
    if constexpr (half) {
        lanes::storeHalf(p.y0 + col + full * width, v0[full]);
        if constexpr (Pair) lanes::storeHalf(p.y1 + col + full * width, v1[full]);
    }
    if (p.out0 == nullptr) return;
    const auto blendRow = [&](float* out, float* kept, const Lanes* v) __attribute__((always_inline)) {
        for (std::size_t b = 0; b < full; ++b) {
            const std::size_t at = col + b * width;
            const Lanes o = blendOf(p.keep, lanes::load(kept + at), p.fresh, v[b]);
            lanes::store(out + at, o);
            lanes::store(kept + at, o);
        }
        if constexpr (half) {
            const std::size_t at = col + full * width;
            const Lanes o = blendOf(p.keep, lanes::loadHalf(kept + at), p.fresh, v[full]);
            lanes::storeHalf(out + at, o);
            lanes::storeHalf(kept + at, o);
        }
    };
    blendRow(p.out0, p.kept0, v0);
    if constexpr (Pair) blendRow(p.out1, p.kept1, v1);
}

// The last Count (1 to 3) columns of a row pair, from `col`.
template <std::size_t Count, bool Pair>
[[gnu::always_inline]] inline void substituteLast(const RowPair& p, std::size_t count, std::size_t col,
                                                  const float* x, std::size_t ld) noexcept
{
    lanes::Half v0 = loadFirst<Count>(p.y0 + col), v1{};
    if constexpr (Pair) v1 = loadFirst<Count>(p.y1 + col);
    for (std::size_t r = 0; r < count; ++r) {
        const lanes::Half a = loadFirst<Count>(x + r * ld + col);
        v0 -= p.c0[r * p.cstride] * a;
        if constexpr (Pair) v1 -= p.c1[r * p.cstride] * a;
    }
    v0 = p.s0 * v0;
    storeFirst<Count>(p.y0 + col, v0);
    if constexpr (Pair) {
        v1 -= p.link * v0;
        v1 = p.s1 * v1;
        storeFirst<Count>(p.y1 + col, v1);
    }
    if (p.out0 == nullptr) return;
    const auto blendRow = [&](float* out, float* kept, lanes::Half v) __attribute__((always_inline)) {
        const lanes::Half o = blendOf(p.keep, loadFirst<Count>(kept + col), p.fresh, v);
        storeFirst<Count>(out + col, o);
        storeFirst<Count>(kept + col, o);
    };
    blendRow(p.out0, p.kept0, v0);
    if constexpr (Pair) blendRow(p.out1, p.kept1, v1);
}

// The whole row pair, in chunks of up to 40 columns (ten chains per chunk).
template <bool Pair>
[[gnu::always_inline]] inline void substitute(const RowPair& p, std::size_t count, std::size_t cols,
                                              const float* x, std::size_t ld) noexcept
{
    constexpr std::size_t chunk = 5 * width;
    for (std::size_t col = 0; col < cols; col += chunk) {
        const std::size_t n = std::min(chunk, cols - col);
        withNarrowWidth(n / 4, [&]<std::size_t Quads>() __attribute__((always_inline)) {
            substituteQuads<Quads, Pair>(p, count, col, x, ld);
        });
        const std::size_t last = col + n / 4 * 4;
        switch (n % 4) {
        case 1: substituteLast<1, Pair>(p, count, last, x, ld); break;
        case 2: substituteLast<2, Pair>(p, count, last, x, ld); break;
        case 3: substituteLast<3, Pair>(p, count, last, x, ld); break;
        default: break;
        }
    }
}

// L of an order x order factor, wherever it is stored: L[i][r] = at[i * rowStep + r * columnStep].
struct LowerTriangle {
    const float* at;
    std::size_t rowStep, columnStep, order;
    [[nodiscard]] const float* element(std::size_t i, std::size_t r) const noexcept { return at + i * rowStep + r * columnStep; }
};

// Forward substitution L·Y = B, then backward substitution Lᵀ·X = Y, two rows at a time, then a
// last single row. In the forward pass every row subtracts the rows above it in order; in the
// backward pass the second row of a pair subtracts its neighbour last instead of first.
[[gnu::always_inline]] inline void solveInPlace(const LowerTriangle& l, mtrixref<float, 2> b,
                                                const CholeskyFactor::Blend* blend) noexcept
{
    const std::size_t order = l.order;
    const std::size_t columns = b.dim[1], ldb = b.dim[1];
    std::array<float, maxCholeskyOrder> pivotReciprocal;
    for (std::size_t i = 0; i < order; ++i) pivotReciprocal[i] = 1.0f / *l.element(i, i);

    std::size_t i = 0;
    for (; i + 2 <= order; i += 2) {  // L·Y = B
        const RowPair rows{l.element(i, 0),    l.element(i + 1, 0),   l.columnStep, *l.element(i + 1, i),
                           pivotReciprocal[i], pivotReciprocal[i + 1], b.row(i),    b.row(i + 1)};
        substitute<true>(rows, i, columns, b.data, ldb);
    }
    if (i < order) {
        const RowPair row{l.element(i, 0), nullptr, l.columnStep, 0.0f, pivotReciprocal[i], 0.0f, b.row(i), nullptr};
        substitute<false>(row, i, columns, b.data, ldb);
    }

    // Where a finished row also goes when blending.
    const auto blendInto = [&](RowPair& p, std::size_t row0, std::size_t row1) {
        if (blend == nullptr) return;
        p.out0 = blend->out + row0 * ldb;
        p.kept0 = blend->kept + row0 * ldb;
        p.out1 = blend->out + row1 * ldb;
        p.kept1 = blend->kept + row1 * ldb;
        p.keep = blend->keep;
        p.fresh = blend->fresh;
    };
    std::size_t solved = 0;  // rows from the bottom
    for (; solved + 2 <= order; solved += 2) {  // Lᵀ·X = Y
        const std::size_t r = order - 1 - solved;  // rows r and r - 1
        RowPair rows{l.element(r + 1, r), l.element(r + 1, r - 1), l.rowStep, *l.element(r, r - 1),
                     pivotReciprocal[r],  pivotReciprocal[r - 1],  b.row(r),  b.row(r - 1)};
        blendInto(rows, r, r - 1);
        substitute<true>(rows, solved, columns, b.row(r + 1), ldb);
    }
    if (solved < order) {
        RowPair row{l.element(1, 0), nullptr, l.rowStep, 0.0f, pivotReciprocal[0], 0.0f, b.row(0), nullptr};
        blendInto(row, 0, 0);
        substitute<false>(row, order - 1, columns, b.row(1), ldb);
    }
}

ORBIPHON_HOT_LOOP
CholeskyStatus factorUpper(float* u, std::size_t stride, std::size_t order) noexcept
{
    return factorInPlace(u, stride, order);
}

ORBIPHON_HOT_LOOP
void solveWith(const LowerTriangle& l, mtrixref<float, 2> b, const CholeskyFactor::Blend* blend) noexcept
{
    solveInPlace(l, b, blend);
}

}  // namespace

}  // namespace tavrin

// ---- Solve in 16-float registers ---------------------------------------------------------------
// AVX-512 CPUs run a 512-bit multiply-add at the rate of a 256-bit one, so right-hand sides of
// 16, 20, 32 or 36 columns (the array's 16 and 36 channels) take a register per 16 columns and a
// 4-float one for a last 4, and the forward pass takes four rows at a time: twelve chains at 36
// columns, against ten of the 8-float pairs, for 40 % fewer multiply-adds. Each element still
// gets the same operations in the same order as in the pairs, so the bits are the same. The
// backward pass stays in pairs: four rows there would reorder a row's subtractions. Function
// multiversioning needs ifunc resolvers, which ThreadSanitizer cannot run (graph/HotLoop.h).
#if ORBIPHON_CPU_LEVELS

namespace tavrin {

namespace {

#define ORBIPHON_AVX512 __attribute__((target("arch=x86-64-v4")))

typedef float Wide __attribute__((vector_size(16 * sizeof(float))));

// R rows of a substitution: y[t] = s[t] (y[t] - sum_r c[t][r * cstride] x_r - sum_{u < t}
// link[t][u] y[u]), the sums in that order, rows t in order.
template <std::size_t R>
struct RowGroup {
    std::array<const float*, R> c;
    std::size_t cstride;
    std::array<std::array<float, R>, R> link;
    std::array<float, R> s;
    std::array<float*, R> y;
    // As in RowPair: when out[0] is set, each finished row is also blended into out and kept.
    std::array<float*, R> out, kept;
    float keep, fresh;
};

[[gnu::always_inline]] ORBIPHON_AVX512 inline Wide loadWide(const float* p) noexcept
{
    Wide v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] ORBIPHON_AVX512 inline void storeWide(float* p, Wide v) noexcept { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] ORBIPHON_AVX512 inline lanes::Half loadQuarter(const float* p) noexcept
{
    lanes::Half v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] ORBIPHON_AVX512 inline void storeQuarter(float* p, lanes::Half v) noexcept
{
    std::memcpy(p, &v, sizeof v);
}

// The group's rows of Wides x 16 columns and, when Quarter, 4 more, over `count` solved rows x.
template <std::size_t R, std::size_t Wides, bool Quarter>
[[gnu::always_inline]] ORBIPHON_AVX512 inline void substituteWide(const RowGroup<R>& g, std::size_t count,
                                                                  const float* x, std::size_t ld) noexcept
{
    constexpr std::size_t tail = Wides * 16;
    Wide v[R][Wides];
    lanes::Half q[R];
#pragma GCC unroll 4
    for (std::size_t t = 0; t < R; ++t) {
#pragma GCC unroll 4
        for (std::size_t w = 0; w < Wides; ++w) v[t][w] = loadWide(g.y[t] + w * 16);
        if constexpr (Quarter) q[t] = loadQuarter(g.y[t] + tail);
    }
    for (std::size_t r = 0; r < count; ++r) {
        const float* row = x + r * ld;
        Wide a[Wides];
#pragma GCC unroll 4
        for (std::size_t w = 0; w < Wides; ++w) a[w] = loadWide(row + w * 16);
        lanes::Half aq{};
        if constexpr (Quarter) aq = loadQuarter(row + tail);
#pragma GCC unroll 4
        for (std::size_t t = 0; t < R; ++t) {
            const float f = g.c[t][r * g.cstride];
#pragma GCC unroll 4
            for (std::size_t w = 0; w < Wides; ++w) v[t][w] -= f * a[w];
            if constexpr (Quarter) q[t] -= f * aq;
        }
    }
#pragma GCC unroll 4
    for (std::size_t t = 0; t < R; ++t) {
#pragma GCC unroll 4
        for (std::size_t u = 0; u < t; ++u) {
            const float f = g.link[t][u];
#pragma GCC unroll 4
            for (std::size_t w = 0; w < Wides; ++w) v[t][w] -= f * v[u][w];
            if constexpr (Quarter) q[t] -= f * q[u];
        }
#pragma GCC unroll 4
        for (std::size_t w = 0; w < Wides; ++w) {
            v[t][w] = g.s[t] * v[t][w];
            storeWide(g.y[t] + w * 16, v[t][w]);
        }
        if constexpr (Quarter) {
            q[t] = g.s[t] * q[t];
            storeQuarter(g.y[t] + tail, q[t]);
        }
        if (g.out[0] == nullptr) continue;
#pragma GCC unroll 4
        for (std::size_t w = 0; w < Wides; ++w) {
            const Wide o = blendOf(g.keep, loadWide(g.kept[t] + w * 16), g.fresh, v[t][w]);
            storeWide(g.out[t] + w * 16, o);
            storeWide(g.kept[t] + w * 16, o);
        }
        if constexpr (Quarter) {
            const lanes::Half o = blendOf(g.keep, loadQuarter(g.kept[t] + tail), g.fresh, q[t]);
            storeQuarter(g.out[t] + tail, o);
            storeQuarter(g.kept[t] + tail, o);
        }
    }
}

// Forward rows from i, R of them.
template <std::size_t R>
[[gnu::always_inline]] ORBIPHON_AVX512 inline RowGroup<R> forwardGroup(const LowerTriangle& l, std::size_t i,
                                                                       const float* pivotReciprocal,
                                                                       mtrixref<float, 2> b) noexcept
{
    RowGroup<R> g{};
    g.cstride = l.columnStep;
    for (std::size_t t = 0; t < R; ++t) {
        g.c[t] = l.element(i + t, 0);
        for (std::size_t u = 0; u < t; ++u) g.link[t][u] = *l.element(i + t, i + u);
        g.s[t] = pivotReciprocal[i + t];
        g.y[t] = b.row(i + t);
    }
    return g;
}

template <std::size_t Wides, bool Quarter>
ORBIPHON_AVX512 void solveWide(const LowerTriangle& l, mtrixref<float, 2> b, const CholeskyFactor::Blend* blend) noexcept
{
    const std::size_t order = l.order, ldb = b.dim[1];
    std::array<float, maxCholeskyOrder> pivotReciprocal;
    for (std::size_t i = 0; i < order; ++i) pivotReciprocal[i] = 1.0f / *l.element(i, i);

    std::size_t i = 0;  // L·Y = B
    for (; i + 4 <= order; i += 4)
        substituteWide<4, Wides, Quarter>(forwardGroup<4>(l, i, pivotReciprocal.data(), b), i, b.data, ldb);
    if (i + 2 <= order) {
        substituteWide<2, Wides, Quarter>(forwardGroup<2>(l, i, pivotReciprocal.data(), b), i, b.data, ldb);
        i += 2;
    }
    if (i < order) substituteWide<1, Wides, Quarter>(forwardGroup<1>(l, i, pivotReciprocal.data(), b), i, b.data, ldb);

    // Where finished rows also go when blending.
    const auto blendInto = [&]<std::size_t R>(RowGroup<R>& g, std::array<std::size_t, R> rows) {
        if (blend == nullptr) return;
        for (std::size_t t = 0; t < R; ++t) {
            g.out[t] = blend->out + rows[t] * ldb;
            g.kept[t] = blend->kept + rows[t] * ldb;
        }
        g.keep = blend->keep;
        g.fresh = blend->fresh;
    };
    std::size_t solved = 0;  // Lᵀ·X = Y, rows from the bottom
    for (; solved + 2 <= order; solved += 2) {
        const std::size_t r = order - 1 - solved;  // rows r and r - 1
        RowGroup<2> g{};
        g.c = {l.element(r + 1, r), l.element(r + 1, r - 1)};
        g.cstride = l.rowStep;
        g.link[1][0] = *l.element(r, r - 1);
        g.s = {pivotReciprocal[r], pivotReciprocal[r - 1]};
        g.y = {b.row(r), b.row(r - 1)};
        blendInto(g, std::array<std::size_t, 2>{r, r - 1});
        substituteWide<2, Wides, Quarter>(g, solved, b.row(r + 1), ldb);
    }
    if (solved < order) {
        RowGroup<1> g{};
        g.c = {l.element(1, 0)};
        g.cstride = l.rowStep;
        g.s = {pivotReciprocal[0]};
        g.y = {b.row(0)};
        blendInto(g, std::array<std::size_t, 1>{0});
        substituteWide<1, Wides, Quarter>(g, order - 1, b.row(1), ldb);
    }
}

[[gnu::target("default")]] void solveDispatch(const LowerTriangle& l, mtrixref<float, 2> b,
                                              const CholeskyFactor::Blend* blend) noexcept
{
    solveWith(l, b, blend);
}

[[gnu::target("arch=x86-64-v4")]] void solveDispatch(const LowerTriangle& l, mtrixref<float, 2> b,
                                                     const CholeskyFactor::Blend* blend) noexcept
{
    switch (b.dim[1]) {
    case 16: solveWide<1, false>(l, b, blend); break;
    case 20: solveWide<1, true>(l, b, blend); break;
    case 32: solveWide<2, false>(l, b, blend); break;
    case 36: solveWide<2, true>(l, b, blend); break;
    default: solveInPlace(l, b, blend); break;
    }
}

#undef ORBIPHON_AVX512

}  // namespace

}  // namespace tavrin

#else

namespace tavrin {
namespace {

void solveDispatch(const LowerTriangle& l, mtrixref<float, 2> b, const CholeskyFactor::Blend* blend) noexcept
{
    solveWith(l, b, blend);
}

}  // namespace
}  // namespace tavrin

#endif

namespace tavrin {

ORBIPHON_HOT_LOOP
CholeskyStatus cholesky_notemplate(mtrixref<float, 2> a) noexcept
{
    const std::size_t order = a.dim[0];
    if (order > maxCholeskyOrder) return CholeskyStatus::tooLarge;
    if (order == 0) return CholeskyStatus::ok;
    const std::size_t stride = choleskyRowStride(order);
    std::array<float, maxCholeskyOrder * choleskyRowStride(maxCholeskyOrder)> u;  // U = Lᵀ
    copyColumnsToRows(a, u.data(), stride);
    const CholeskyStatus status = factorInPlace(u.data(), stride, order);
    copyRowsToColumns(u.data(), stride, a);
    return status;
}

void elim_notemplate_vec(mtrixref<float, 2> a, mtrixref<float, 2> b) noexcept
{
    if (a.dim[0] > maxCholeskyOrder) return;
    solveDispatch({a.data, a.dim[1], 1, a.dim[0]}, b, nullptr);
}

CholeskyFactor::CholeskyFactor(std::size_t order) noexcept
    : n(order), stride(choleskyRowStride(std::min(order, maxCholeskyOrder)))
{
    if (order <= maxCholeskyOrder) clearMargins(u.data(), stride, order);
}

CholeskyStatus CholeskyFactor::factor() noexcept
{
    if (n > maxCholeskyOrder) return CholeskyStatus::tooLarge;
    return factorUpper(u.data(), stride, n);
}

// L[i][r] = U[r][i].
void CholeskyFactor::solve(mtrixref<float, 2> b) const noexcept
{
    if (n > maxCholeskyOrder) return;
    solveDispatch({u.data(), 1, stride, n}, b, nullptr);
}

void CholeskyFactor::solve(mtrixref<float, 2> b, const Blend& blend) const noexcept
{
    if (n > maxCholeskyOrder) return;
    solveDispatch({u.data(), 1, stride, n}, b, &blend);
}

}  // namespace tavrin
