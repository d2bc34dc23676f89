#include "dsp/Blas.h"

#include "dsp/NarrowWidths.h"
#include "graph/HotLoop.h"

#include <cstring>

#include <xmmintrin.h>

namespace tavrin::blas {

namespace {

// Dot products keep eight independent partial sums (one AVX register, two SSE registers), added
// in a fixed order, so that the loops vectorise without reassociation (no -ffast-math) and give
// the same result on every thread.
constexpr std::size_t lanes = 8;
// Only used inside this file, always inlined: the ABI of passing it by value does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Lanes __attribute__((vector_size(lanes * sizeof(float))));
typedef float Half __attribute__((vector_size(lanes / 2 * sizeof(float))));

inline Lanes load(const float* p) noexcept
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The first half of the lanes from p, the rest 0.
inline Lanes loadHalf(const float* p) noexcept
{
    Half h;
    std::memcpy(&h, p, sizeof h);
    return __builtin_shufflevector(h, Half{}, 0, 1, 2, 3, 4, 5, 6, 7);
}

inline void store(float* p, Lanes v) noexcept { std::memcpy(p, &v, sizeof v); }

// The first half of the lanes to p.
inline void storeHalf(float* p, Lanes v) noexcept
{
    const Half h = __builtin_shufflevector(v, v, 0, 1, 2, 3);
    std::memcpy(p, &h, sizeof h);
}

inline float total(Lanes p) noexcept
{
    return ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
}

}  // namespace

namespace {

// R rows of y = alpha A x + beta y from row i: R independent chains of lanes side by side.
template <std::size_t R>
[[gnu::always_inline]] inline void gemvRows(std::size_t i, std::size_t cols, float alpha, const float* a, std::size_t lda, const float* x,
                     float beta, float* y) noexcept
{
    Lanes p[R] = {};
    float tail[R] = {};
    std::size_t q = 0;
    for (; q + lanes <= cols; q += lanes) {
        const Lanes xv = load(x + q);
        for (std::size_t r = 0; r < R; ++r) p[r] += load(a + (i + r) * lda + q) * xv;
    }
    if (q + lanes / 2 <= cols) {
        const Lanes xv = loadHalf(x + q);
        for (std::size_t r = 0; r < R; ++r) p[r] += loadHalf(a + (i + r) * lda + q) * xv;
        q += lanes / 2;
    }
    for (; q < cols; ++q)
        for (std::size_t r = 0; r < R; ++r) tail[r] += a[(i + r) * lda + q] * x[q];
    for (std::size_t r = 0; r < R; ++r) {
        const float product = alpha * (total(p[r]) + tail[r]);
        y[i + r] = beta == 0.0f ? product : product + beta * y[i + r];
    }
}

}  // namespace

ORBIPHON_HOT_LOOP
void sgemv(std::size_t rows, std::size_t cols, float alpha, const float* a, std::size_t lda, const float* x,
           float beta, float* y) noexcept
{
    std::size_t i = 0;
    for (; i + 4 <= rows; i += 4) gemvRows<4>(i, cols, alpha, a, lda, x, beta, y);
    for (; i < rows; ++i) gemvRows<1>(i, cols, alpha, a, lda, x, beta, y);
}

void sgemmABt(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
              const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) noexcept
{
    // Row i of C is B times row i of A: one matrix-vector product per row.
    for (std::size_t i = 0; i < m; ++i) sgemv(n, k, alpha, b, ldb, a + i * lda, beta, c + i * ldc);
}

namespace {

// R rows of C = alpha A^T B + beta C, from row i. Every accumulator is its own dependency chain,
// so R x 2 chains run side by side (the sums over p are too short to hide the latency of one).
// With UnitAlpha the coefficients are used as they stand (alpha * a == a exactly when alpha is
// 1), which saves the FMA pipes one multiplication per coefficient.
template <std::size_t R, bool UnitAlpha>
[[gnu::always_inline]] inline void atbRows(std::size_t i, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
                    const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) noexcept
{
    if constexpr (UnitAlpha) alpha = 1.0f;
    auto initial = [&](const float* at) { return beta == 0.0f ? Lanes{} : beta * load(at); };
    std::size_t j = 0;
    for (; j + 2 * lanes <= n; j += 2 * lanes) {
        Lanes acc[R][2];
        for (std::size_t r = 0; r < R; ++r) {
            acc[r][0] = initial(c + (i + r) * ldc + j);
            acc[r][1] = initial(c + (i + r) * ldc + j + lanes);
        }
        for (std::size_t p = 0; p < k; ++p) {
            const Lanes b0 = load(b + p * ldb + j), b1 = load(b + p * ldb + j + lanes);
            for (std::size_t r = 0; r < R; ++r) {
                const float s = alpha * a[p * lda + i + r];
                acc[r][0] += s * b0;
                acc[r][1] += s * b1;
            }
        }
        for (std::size_t r = 0; r < R; ++r) {
            store(c + (i + r) * ldc + j, acc[r][0]);
            store(c + (i + r) * ldc + j + lanes, acc[r][1]);
        }
    }
    for (; j + lanes <= n; j += lanes) {
        Lanes acc[R];
        for (std::size_t r = 0; r < R; ++r) acc[r] = initial(c + (i + r) * ldc + j);
        for (std::size_t p = 0; p < k; ++p) {
            const Lanes b0 = load(b + p * ldb + j);
            for (std::size_t r = 0; r < R; ++r) acc[r] += (alpha * a[p * lda + i + r]) * b0;
        }
        for (std::size_t r = 0; r < R; ++r) store(c + (i + r) * ldc + j, acc[r]);
    }
    const std::size_t rest = n - j;
    if (rest == 0) return;
    float acc[R][lanes] = {};
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t t = 0; t < rest; ++t) acc[r][t] = beta == 0.0f ? 0.0f : beta * c[(i + r) * ldc + j + t];
    for (std::size_t p = 0; p < k; ++p)
        for (std::size_t r = 0; r < R; ++r) {
            const float s = alpha * a[p * lda + i + r];
            for (std::size_t t = 0; t < rest; ++t) acc[r][t] += s * b[p * ldb + j + t];
        }
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t t = 0; t < rest; ++t) c[(i + r) * ldc + j + t] = acc[r][t];
}

// Inlined into each CPU clone of its caller (a lambda there would be compiled for the baseline).
template <bool UnitAlpha>
[[gnu::always_inline]] inline void atbAllRows(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
                                              std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
                                              std::size_t ldc) noexcept
{
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) atbRows<4, UnitAlpha>(i, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    for (; i + 2 <= m; i += 2) atbRows<2, UnitAlpha>(i, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    if (i < m) atbRows<1, UnitAlpha>(i, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace

// Both products below run along the rows of the result, registers of lanes at a time, with the
// sum over the inner dimension in order: each result element is read and written once.
ORBIPHON_HOT_LOOP
void sgemmAtB(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
              const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) noexcept
{
    if (alpha == 1.0f)
        atbAllRows<true>(m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    else
        atbAllRows<false>(m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

ORBIPHON_HOT_LOOP
void sgemvT(std::size_t rows, std::size_t cols, float alpha, const float* a, std::size_t lda, const float* x,
            float beta, float* y) noexcept
{
    std::size_t j = 0;
    for (; j + lanes <= cols; j += lanes) {
        Lanes acc{};
        for (std::size_t r = 0; r < rows; ++r) acc += x[r] * load(a + r * lda + j);
        store(y + j, beta == 0.0f ? alpha * acc : alpha * acc + beta * load(y + j));
    }
    for (; j < cols; ++j) {
        float acc = 0.0f;
        for (std::size_t r = 0; r < rows; ++r) acc += x[r] * a[r * lda + j];
        y[j] = beta == 0.0f ? alpha * acc : alpha * acc + beta * y[j];
    }
}

namespace {

// The first 4 Quads columns of sgemvT2 in one pass over the rows: both results' registers side
// by side, up to ten chains instead of four, each row's values loaded once. The same operations
// per element as the general loop below.
template <std::size_t Quads>
[[gnu::always_inline]] inline void sgemvT2Narrow(std::size_t rows, const float* a, std::size_t lda, const float* x1,
                                                 const float* x2, float* y1, float* y2) noexcept
{
    constexpr std::size_t full = Quads / 2;
    constexpr bool half = Quads % 2 != 0;
    Lanes p[full + 1] = {}, q[full + 1] = {};
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = a + r * lda;
        for (std::size_t b = 0; b < full; ++b) {
            const Lanes v = load(row + b * lanes);
            p[b] += x1[r] * v;
            q[b] += x2[r] * v;
        }
        if constexpr (half) {
            const Lanes v = loadHalf(row + full * lanes);
            p[full] += x1[r] * v;
            q[full] += x2[r] * v;
        }
    }
    for (std::size_t b = 0; b < full; ++b) {
        store(y1 + b * lanes, p[b]);
        store(y2 + b * lanes, q[b]);
    }
    if constexpr (half) {
        storeHalf(y1 + full * lanes, p[full]);
        storeHalf(y2 + full * lanes, q[full]);
    }
}

}  // namespace

ORBIPHON_HOT_LOOP
void sgemvT2(std::size_t rows, std::size_t cols, const float* a, std::size_t lda, const float* x1, const float* x2,
             float* y1, float* y2) noexcept
{
    std::size_t j = 0;
    // Up to 40 columns (every channel count of the array's orders, and the segment projections):
    // whole groups of 4 in one pass.
    if (cols <= 4 * widestNarrowQuads) {
        withNarrowWidth(cols / 4, [&]<std::size_t Quads>() __attribute__((always_inline)) {
            sgemvT2Narrow<Quads>(rows, a, lda, x1, x2, y1, y2);
        });
        j = cols / 4 * 4;
    }
    for (; j + 2 * lanes <= cols; j += 2 * lanes) {
        Lanes p0{}, p1{}, q0{}, q1{};
        for (std::size_t r = 0; r < rows; ++r) {
            const Lanes a0 = load(a + r * lda + j), a1 = load(a + r * lda + j + lanes);
            p0 += x1[r] * a0;
            p1 += x1[r] * a1;
            q0 += x2[r] * a0;
            q1 += x2[r] * a1;
        }
        store(y1 + j, p0);
        store(y1 + j + lanes, p1);
        store(y2 + j, q0);
        store(y2 + j + lanes, q1);
    }
    for (; j + lanes <= cols; j += lanes) {
        Lanes p0{}, q0{};
        for (std::size_t r = 0; r < rows; ++r) {
            const Lanes a0 = load(a + r * lda + j);
            p0 += x1[r] * a0;
            q0 += x2[r] * a0;
        }
        store(y1 + j, p0);
        store(y2 + j, q0);
    }
    if (j + lanes / 2 <= cols) {
        Lanes p0{}, q0{};
        for (std::size_t r = 0; r < rows; ++r) {
            const Lanes a0 = loadHalf(a + r * lda + j);
            p0 += x1[r] * a0;
            q0 += x2[r] * a0;
        }
        storeHalf(y1 + j, p0);
        storeHalf(y2 + j, q0);
        j += lanes / 2;
    }
    const std::size_t rest = cols - j;
    if (rest == 0) return;
    float p[lanes] = {}, q[lanes] = {};
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t t = 0; t < rest; ++t) {
            p[t] += x1[r] * a[r * lda + j + t];
            q[t] += x2[r] * a[r * lda + j + t];
        }
    for (std::size_t t = 0; t < rest; ++t) {
        y1[j + t] = p[t];
        y2[j + t] = q[t];
    }
}

ORBIPHON_HOT_LOOP
void saxpby(std::size_t n, float alpha, const float* x, float beta, float* y) noexcept
{
    for (std::size_t i = 0; i < n; ++i) y[i] = alpha * x[i] + beta * y[i];
}

namespace {

// The 4 x 4 block of C at (row, col) from A, in registers.
[[gnu::always_inline]] inline void transpose4x4(const float* a, std::size_t lda, float* c, std::size_t ldc, std::size_t row,
                                                std::size_t col) noexcept
{
    __m128 r0 = _mm_loadu_ps(a + col * lda + row), r1 = _mm_loadu_ps(a + (col + 1) * lda + row);
    __m128 r2 = _mm_loadu_ps(a + (col + 2) * lda + row), r3 = _mm_loadu_ps(a + (col + 3) * lda + row);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(c + row * ldc + col, r0);
    _mm_storeu_ps(c + (row + 1) * ldc + col, r1);
    _mm_storeu_ps(c + (row + 2) * ldc + col, r2);
    _mm_storeu_ps(c + (row + 3) * ldc + col, r3);
}

}  // namespace

ORBIPHON_HOT_LOOP
void mtrans(const float* a, std::size_t lda, float* c, std::size_t ldc, std::size_t rows, std::size_t cols) noexcept
{
    // Tiles keep both the read rows and the written rows in cache; inside a tile, 4 x 4 blocks
    // go through registers, and the edges of the matrix element by element. Short rows of C (a
    // bin's capsules) are written whole, 128 of them per tile: each written line is filled at
    // once, and A's rows are read in runs of 512 bytes (513 x 84 in about half the time of 16 x 16
    // tiles); long rows of C (a channel's bins) in 16 x 16 tiles, the faster there.
    if (rows == 0 || cols == 0) return;
    const bool shortRows = cols <= 128;
    const std::size_t tileRows = shortRows ? 128 : 16, tileCols = shortRows ? cols : 16;
    for (std::size_t r0 = 0; r0 < rows; r0 += tileRows)
        for (std::size_t c0 = 0; c0 < cols; c0 += tileCols) {
            const std::size_t r1 = r0 + tileRows < rows ? r0 + tileRows : rows;
            const std::size_t c1 = c0 + tileCols < cols ? c0 + tileCols : cols;
            const std::size_t rBlocks = r0 + (r1 - r0) / 4 * 4, cBlocks = c0 + (c1 - c0) / 4 * 4;
            for (std::size_t col = c0; col < cBlocks; col += 4)
                for (std::size_t row = r0; row < rBlocks; row += 4) transpose4x4(a, lda, c, ldc, row, col);
            for (std::size_t col = c0; col < c1; ++col)
                for (std::size_t row = col < cBlocks ? rBlocks : r0; row < r1; ++row) c[row * ldc + col] = a[col * lda + row];
        }
}

ORBIPHON_HOT_LOOP
void vmul(const float* a, const float* b, float* c, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * b[i];
}

namespace {

// R rows of the split-complex product from row r0: 4 R independent chains side by side.
template <std::size_t R>
[[gnu::always_inline]] inline void cgemvRows(std::size_t r0, std::size_t cols, const float* wr, const float* wi, std::size_t ldw,
                      const float* xr, const float* xi, float* yr, float* yi) noexcept
{
    Lanes rr[R] = {}, ii[R] = {}, ri[R] = {}, ir[R] = {};
    std::size_t q = 0;
    for (; q + lanes <= cols; q += lanes) {
        const Lanes u = load(xr + q), v = load(xi + q);
        for (std::size_t r = 0; r < R; ++r) {
            const Lanes a = load(wr + (r0 + r) * ldw + q), b = load(wi + (r0 + r) * ldw + q);
            rr[r] += a * u;
            ii[r] += b * v;
            ri[r] += a * v;
            ir[r] += b * u;
        }
    }
    // A remainder of four or more (84 capsules leave 4) as one half-filled register: the zero
    // lanes add nothing, and no scalar loop follows four times per row.
    if (q + lanes / 2 <= cols) {
        const Lanes u = loadHalf(xr + q), v = loadHalf(xi + q);
        for (std::size_t r = 0; r < R; ++r) {
            const Lanes a = loadHalf(wr + (r0 + r) * ldw + q), b = loadHalf(wi + (r0 + r) * ldw + q);
            rr[r] += a * u;
            ii[r] += b * v;
            ri[r] += a * v;
            ir[r] += b * u;
        }
        q += lanes / 2;
    }
    float trr[R] = {}, tii[R] = {}, tri[R] = {}, tir[R] = {};
    for (; q < cols; ++q)
        for (std::size_t r = 0; r < R; ++r) {
            const float a = wr[(r0 + r) * ldw + q], b = wi[(r0 + r) * ldw + q];
            trr[r] += a * xr[q];
            tii[r] += b * xi[q];
            tri[r] += a * xi[q];
            tir[r] += b * xr[q];
        }
    for (std::size_t r = 0; r < R; ++r) {
        yr[r0 + r] = total(rr[r] - ii[r]) + (trr[r] - tii[r]);
        yi[r0 + r] = total(ri[r] + ir[r]) + (tri[r] + tir[r]);
    }
}

}  // namespace

ORBIPHON_HOT_LOOP
void cgemvSplit(std::size_t rows, std::size_t cols, const float* wr, const float* wi, std::size_t ldw,
                const float* xr, const float* xi, float* yr, float* yi) noexcept
{
    std::size_t r = 0;
    for (; r + 2 <= rows; r += 2) cgemvRows<2>(r, cols, wr, wi, ldw, xr, xi, yr, yi);
    if (r < rows) cgemvRows<1>(r, cols, wr, wi, ldw, xr, xi, yr, yi);
}

}  // namespace tavrin::blas
