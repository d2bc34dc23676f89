#include "dsp/Blas.h"

#include "dsp/HotLoop.h"

#include <cstring>

namespace tavrin::blas {

namespace {

// Dot products keep eight independent partial sums (one AVX register, two SSE registers), added
// in a fixed order, so that the loops vectorise without reassociation (no -ffast-math) and give
// the same result on every thread.
constexpr std::size_t lanes = 8;
// Only used inside this file, always inlined: the ABI of passing it by value does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Lanes __attribute__((vector_size(lanes * sizeof(float))));

inline Lanes load(const float* p) noexcept
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline float total(Lanes p) noexcept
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
        Lanes p{};
        std::size_t q = 0;
        for (; q + lanes <= cols; q += lanes) p += load(row + q) * load(x + q);
        float tail = 0.0f;
        for (; q < cols; ++q) tail += row[q] * x[q];
        const float product = alpha * (total(p) + tail);
        y[r] = beta == 0.0f ? product : product + beta * y[r];
    }
}

void sgemmABt(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
              const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) noexcept
{
    for (std::size_t i = 0; i < m; ++i) sgemv(n, k, alpha, b, ldb, a + i * lda, beta, c + i * ldc);
}

ORBIPHON_HOT_LOOP
void sgemmAtB(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
              const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) noexcept
{
    for (std::size_t i = 0; i < m; ++i) {
        float* row = c + i * ldc;
        if (beta == 0.0f)
            std::memset(row, 0, n * sizeof(float));
        else if (beta != 1.0f)
            for (std::size_t j = 0; j < n; ++j) row[j] *= beta;
        for (std::size_t p = 0; p < k; ++p) {
            const float s = alpha * a[p * lda + i];
            const float* other = b + p * ldb;
            for (std::size_t j = 0; j < n; ++j) row[j] += s * other[j];
        }
    }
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
        Lanes rr{}, ii{}, ri{}, ir{};
        std::size_t q = 0;
        for (; q + lanes <= cols; q += lanes) {
            const Lanes a = load(ar + q), b = load(ai + q), u = load(xr + q), v = load(xi + q);
            rr += a * u;
            ii += b * v;
            ri += a * v;
            ir += b * u;
        }
        float trr = 0.0f, tii = 0.0f, tri = 0.0f, tir = 0.0f;
        for (; q < cols; ++q) {
            trr += ar[q] * xr[q];
            tii += ai[q] * xi[q];
            tri += ar[q] * xi[q];
            tir += ai[q] * xr[q];
        }
        yr[r] = (total(rr) + trr) - (total(ii) + tii);
        yi[r] = (total(ri) + tri) + (total(ir) + tir);
    }
}

}  // namespace tavrin::blas
