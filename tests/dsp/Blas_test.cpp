// The dense-algebra layer against plain double-precision references, over sizes that exercise
// every vector width and tail (1 to 84 columns), with the result checked to float rounding.

#include "dsp/Blas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

namespace {

struct Random {
    explicit Random(std::uint64_t seed) : engine(seed) {}
    std::vector<float> values(std::size_t n)
    {
        std::vector<float> v(n);
        for (float& x : v) x = static_cast<float>(gauss(engine));
        return v;
    }
    std::mt19937_64 engine;
    std::normal_distribution<double> gauss;
};

// Float rounding of a sum of n products of unit-size values.
double tolerance(std::size_t n) { return 1e-5 * (1.0 + static_cast<double>(n)); }

const std::vector<std::size_t> sizes{1, 3, 4, 7, 8, 9, 15, 16, 17, 25, 36, 40, 84};
constexpr std::uint64_t seed = 0xb1a5;

TEST(DenseAlgebra, MatrixVectorProductsMatchTheReferenceAndBetaZeroIgnoresTheOldResult)
{
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    Random random(seed);
    for (std::size_t rows : sizes)
        for (std::size_t cols : sizes)
            for (float beta : {0.0f, -0.0f, 1.0f, -1.0f}) {
                const std::size_t lda = cols + 3;
                const auto a = random.values(rows * lda), x = random.values(cols), y0 = random.values(rows);
                std::vector<float> y = y0;
                if (beta == 0.0f) std::fill(y.begin(), y.end(), std::numeric_limits<float>::quiet_NaN());
                tavrin::blas::sgemv(rows, cols, 0.5f, a.data(), lda, x.data(), beta, y.data());
                for (std::size_t r = 0; r < rows; ++r) {
                    double expected = 0.0;
                    for (std::size_t q = 0; q < cols; ++q) expected += double(a[r * lda + q]) * x[q];
                    expected = 0.5 * expected + (beta == 0.0f ? 0.0 : double(beta) * y0[r]);
                    ASSERT_NEAR(y[r], expected, tolerance(cols)) << rows << " x " << cols << ", beta " << beta;
                }

                // The transposed product, alone and for two vectors at once.
                const auto u = random.values(rows), v = random.values(rows);
                std::vector<float> t(cols), t1(cols), t2(cols);
                tavrin::blas::sgemvT(rows, cols, 1.0f, a.data(), lda, u.data(), 0.0f, t.data());
                tavrin::blas::sgemvT2(rows, cols, a.data(), lda, u.data(), v.data(), t1.data(), t2.data());
                for (std::size_t c = 0; c < cols; ++c) {
                    double e1 = 0.0, e2 = 0.0;
                    for (std::size_t r = 0; r < rows; ++r) {
                        e1 += double(a[r * lda + c]) * u[r];
                        e2 += double(a[r * lda + c]) * v[r];
                    }
                    ASSERT_NEAR(t[c], e1, tolerance(rows)) << rows << " x " << cols;
                    ASSERT_NEAR(t1[c], e1, tolerance(rows)) << rows << " x " << cols;
                    ASSERT_NEAR(t2[c], e2, tolerance(rows)) << rows << " x " << cols;
                }
            }
}

TEST(DenseAlgebra, TheFusedSplitComplexProductsAreTheComplexMatrixTimesTheVectorInEitherStorageOrder)
{
    Random random(seed + 1);
    for (std::size_t rows : sizes)
        for (std::size_t cols : sizes) {
            const std::size_t ld = cols + 1;
            const auto wr = random.values(rows * ld), wi = random.values(rows * ld);
            const auto xr = random.values(cols), xi = random.values(cols);
            std::vector<float> yr(rows), yi(rows);
            tavrin::blas::cgemvSplit(rows, cols, wr.data(), wi.data(), ld, xr.data(), xi.data(), yr.data(), yi.data());

            // The same matrix stored by columns: real parts, then imaginary parts, each padded
            // with zeros to whole groups of 4 rows, the imaginary parts right after the real ones
            // (as the encoder stores them) or further on; then a gap. Only `rows` outputs written.
            const std::size_t padded = (rows + 3) / 4 * 4;
            std::vector<std::vector<float>> byColumns;
            for (const std::size_t imOffset : {padded, padded + 5}) {
                const std::size_t ldw = imOffset + padded + 3;
                std::vector<float> columns(cols * ldw, 0.0f);
                for (std::size_t q = 0; q < cols; ++q)
                    for (std::size_t r = 0; r < rows; ++r) {
                        columns[q * ldw + r] = wr[r * ld + q];
                        columns[q * ldw + imOffset + r] = wi[r * ld + q];
                    }
                // x read with a stride, as from the rows of a spectrum.
                const std::size_t incx = 3;
                std::vector<float> xr3(cols * incx, 1e30f), xi3(cols * incx, 1e30f);
                for (std::size_t q = 0; q < cols; ++q) xr3[q * incx] = xr[q], xi3[q * incx] = xi[q];
                std::vector<float> cr(rows + 1, -7.0f), ci(rows + 1, -7.0f);
                tavrin::blas::cgemvColumns(rows, cols, columns.data(), ldw, imOffset, xr3.data(), xi3.data(), incx,
                                           cr.data(), ci.data());
                ASSERT_EQ(cr[rows], -7.0f) << rows << " x " << cols;
                ASSERT_EQ(ci[rows], -7.0f) << rows << " x " << cols;
                cr.insert(cr.end(), ci.begin(), ci.end());
                byColumns.push_back(cr);
            }

            for (std::size_t r = 0; r < rows; ++r) {
                double re = 0.0, im = 0.0;
                for (std::size_t q = 0; q < cols; ++q) {
                    re += double(wr[r * ld + q]) * xr[q] - double(wi[r * ld + q]) * xi[q];
                    im += double(wr[r * ld + q]) * xi[q] + double(wi[r * ld + q]) * xr[q];
                }
                ASSERT_NEAR(yr[r], re, 2 * tolerance(cols)) << rows << " x " << cols;
                ASSERT_NEAR(yi[r], im, 2 * tolerance(cols)) << rows << " x " << cols;
                for (const auto& c : byColumns) {
                    ASSERT_NEAR(c[r], re, 2 * tolerance(cols)) << "by columns, " << rows << " x " << cols;
                    ASSERT_NEAR(c[rows + 1 + r], im, 2 * tolerance(cols)) << "by columns, " << rows << " x " << cols;
                }
            }
        }
}

TEST(DenseAlgebra, TheColumnStoredProductGivesTheSameBitsWithEveryRegisterWidth)
{
    // CPUs with AVX-512 hold 16 rows per register, the others 8: pools on either kind of machine
    // must agree with one thread, and the encoder with itself, bit for bit. Every pass width
    // (up to 36 rows, single registers, partly filled last registers) and a second pass.
    Random random(seed + 7);
    for (std::size_t rows : {1u, 4u, 5u, 8u, 9u, 12u, 16u, 20u, 21u, 25u, 28u, 32u, 36u, 37u, 44u, 72u, 84u})
        for (std::size_t cols : {1u, 2u, 17u, 84u}) {
            const std::size_t padded = (rows + 3) / 4 * 4, ldw = 2 * padded;
            auto columns = random.values(cols * ldw);
            for (std::size_t q = 0; q < cols; ++q)
                for (std::size_t r = rows; r < padded; ++r) columns[q * ldw + r] = columns[q * ldw + padded + r] = 0.0f;
            const auto xr = random.values(cols), xi = random.values(cols);
            std::vector<float> yr(rows), yi(rows), er(rows), ei(rows);
            tavrin::blas::cgemvColumns(rows, cols, columns.data(), ldw, padded, xr.data(), xi.data(), 1, yr.data(),
                                       yi.data());
            tavrin::blas::cgemvColumnsEightLanes(rows, cols, columns.data(), ldw, padded, xr.data(), xi.data(), 1,
                                                 er.data(), ei.data());
            for (std::size_t r = 0; r < rows; ++r) {
                ASSERT_EQ(yr[r], er[r]) << "row " << r << " of " << rows << " x " << cols;
                ASSERT_EQ(yi[r], ei[r]) << "row " << r << " of " << rows << " x " << cols;
            }
        }
}

TEST(DenseAlgebra, MatrixProductsWithEitherOperandTransposedMatchTheReference)
{
    Random random(seed + 2);
    for (std::size_t m : {1u, 4u, 9u, 25u, 36u})
        for (std::size_t n : {1u, 4u, 16u, 36u, 40u})
            for (std::size_t k : {1u, 5u, 16u, 64u})
                for (float beta : {0.0f, 1.0f, 0.5f}) {
                    // A B^T with A m x k and B n x k; A^T B with A k x m and B k x n.
                    const auto a = random.values(m * k), b = random.values(n * k), c0 = random.values(m * n);
                    std::vector<float> abt = c0, atb = c0;
                    tavrin::blas::sgemmABt(m, n, k, 1.5f, a.data(), k, b.data(), k, beta, abt.data(), n);
                    tavrin::blas::sgemmAtB(m, n, k, 1.5f, a.data(), m, b.data(), n, beta, atb.data(), n);
                    for (std::size_t i = 0; i < m; ++i)
                        for (std::size_t j = 0; j < n; ++j) {
                            double e1 = 0.0, e2 = 0.0;
                            for (std::size_t p = 0; p < k; ++p) {
                                e1 += double(a[i * k + p]) * b[j * k + p];
                                e2 += double(a[p * m + i]) * b[p * n + j];
                            }
                            const double old = double(beta) * c0[i * n + j];
                            ASSERT_NEAR(abt[i * n + j], 1.5 * e1 + old, 2 * tolerance(k)) << m << " " << n << " " << k;
                            ASSERT_NEAR(atb[i * n + j], 1.5 * e2 + old, 2 * tolerance(k)) << m << " " << n << " " << k;
                        }
                }
}

TEST(DenseAlgebra, ElementwiseOperationsAndTransposesAreExact)
{
    Random random(seed + 3);
    // Transposes also over more than one tile of each kind (a frame's 513 bins by 84 capsules and
    // 36 channels by 513 bins among them).
    std::vector<std::size_t> transposeSizes = sizes;
    transposeSizes.insert(transposeSizes.end(), {129, 131, 513});
    for (std::size_t rows : transposeSizes)
        for (std::size_t cols : transposeSizes) {
            const std::size_t lda = rows + 2, ldc = cols + 5;
            const auto a = random.values(cols * lda);
            std::vector<float> c(rows * ldc, -1.0f);
            tavrin::blas::mtrans(a.data(), lda, c.data(), ldc, rows, cols);
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t q = 0; q < ldc; ++q)
                    ASSERT_EQ(c[r * ldc + q], q < cols ? a[q * lda + r] : -1.0f) << rows << " x " << cols << ", " << r << " " << q;
        }
    for (std::size_t n : sizes) {
        const auto x = random.values(n), y0 = random.values(n);
        std::vector<float> y = y0, product(n);
        tavrin::blas::saxpby(n, 0.25f, x.data(), -2.0f, y.data());
        tavrin::blas::vmul(x.data(), y0.data(), product.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_NEAR(y[i], 0.25 * x[i] - 2.0 * y0[i], 1e-6) << n;
            ASSERT_EQ(product[i], x[i] * y0[i]) << n;
        }
    }
}

}  // namespace
