#include "dsp/Blas.h"

#include "dsp/HotLoop.h"

#include <array>

namespace tavrin::blas {

namespace {

// Dot products keep this many independent partial sums, in a fixed order, so that the loops
// vectorise without reassociating (no -ffast-math) and give the same result on every thread.
constexpr std::size_t lanes = 8;
using Partial = std::array<float, lanes>;

inline float total(const Partial& p) noexcept
{
    return ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
}

}  // namespace

ORBIPHON_HOT_LOOP
void sgemv(std::size_t rows, std::size_t cols, float alpha, const float* a, std::size_t lda, const float* x,
           float beta, float* y) noexcept
{
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = a + r * lda;
        Partial p{};
        std::size_t q = 0;
        for (; q + lanes <= cols; q += lanes)
            for (std::size_t l = 0; l < lanes; ++l) p[l] += row[q + l] * x[q + l];
        for (std::size_t l = 0; q < cols; ++q, ++l) p[l] += row[q] * x[q];
        const float product = alpha * total(p);
        y[r] = beta == 0.0f ? product : product + beta * y[r];
    }
}

void sgemmABt(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
              const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) noexcept
{
    for (std::size_t i = 0; i < m; ++i) sgemv(n, k, alpha, b, ldb, a + i * lda, beta, c + i * ldc);
}

ORBIPHON_HOT_LOOP
void saxpby(std::size_t n, float alpha, const float* x, float beta, float* y) noexcept
{
    for (std::size_t i = 0; i < n; ++i) y[i] = alpha * x[i] + beta * y[i];
}

void mtrans(const float* a, std::size_t lda, float* c, std::size_t ldc, std::size_t rows, std::size_t cols) noexcept
{
    // Tiles keep both the read rows and the written rows in cache.
    constexpr std::size_t tile = 16;
    for (std::size_t r0 = 0; r0 < rows; r0 += tile)
        for (std::size_t c0 = 0; c0 < cols; c0 += tile) {
            const std::size_t r1 = r0 + tile < rows ? r0 + tile : rows;
            const std::size_t c1 = c0 + tile < cols ? c0 + tile : cols;
            for (std::size_t col = c0; col < c1; ++col)
                for (std::size_t row = r0; row < r1; ++row) c[row * ldc + col] = a[col * lda + row];
        }
}

ORBIPHON_HOT_LOOP
void vmul(const float* a, const float* b, float* c, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * b[i];
}

ORBIPHON_HOT_LOOP
void cgemvSplit(std::size_t rows, std::size_t cols, const float* wr, const float* wi, std::size_t ldw,
                const float* xr, const float* xi, float* yr, float* yi) noexcept
{
    for (std::size_t r = 0; r < rows; ++r) {
        const float* ar = wr + r * ldw;
        const float* ai = wi + r * ldw;
        Partial rr{}, ii{}, ri{}, ir{};
        std::size_t q = 0;
        for (; q + lanes <= cols; q += lanes)
            for (std::size_t l = 0; l < lanes; ++l) {
                rr[l] += ar[q + l] * xr[q + l];
                ii[l] += ai[q + l] * xi[q + l];
                ri[l] += ar[q + l] * xi[q + l];
                ir[l] += ai[q + l] * xr[q + l];
            }
        for (std::size_t l = 0; q < cols; ++q, ++l) {
            rr[l] += ar[q] * xr[q];
            ii[l] += ai[q] * xi[q];
            ri[l] += ar[q] * xi[q];
            ir[l] += ai[q] * xr[q];
        }
        yr[r] = total(rr) - total(ii);
        yi[r] = total(ri) + total(ir);
    }
}

}  // namespace tavrin::blas
