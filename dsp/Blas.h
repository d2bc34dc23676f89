#pragma once
// The small set of dense linear-algebra calls the array processor runs per frame, with the
// arithmetic of the BLAS and vector-library calls they stand for. Row-major, unit strides
// within rows, leading dimensions in elements. Hand-written loops: on the 4..84-wide operands
// seen here they beat a serial OpenBLAS call (bench/ArrayEncoding_bench.cpp), and the fused
// complex product streams each matrix once instead of twice. Hot loops are cloned per CPU
// level (graph/HotLoop.h), so results may differ from a plain loop by float rounding; they do
// not depend on which thread runs them. None of these allocate or lock.

#include <cstddef>

namespace tavrin::blas {

// y = alpha * A x + beta * y for the rows x cols matrix A. beta == 0 (either sign) ignores the
// old y entirely (it may hold NaN).
void sgemv(std::size_t rows, std::size_t cols, float alpha, const float* a, std::size_t lda, const float* x,
           float beta, float* y) noexcept;

// C = alpha * A B^T + beta * C: A is m x k (lda), B is n x k (ldb), C is m x n (ldc). beta == 0
// ignores the old C.
void sgemmABt(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
              const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) noexcept;

// y = alpha * A^T x + beta * y for the rows x cols matrix A (y has cols entries, x rows): the
// transposed sgemv, run along A's rows. beta == 0 ignores the old y.
void sgemvT(std::size_t rows, std::size_t cols, float alpha, const float* a, std::size_t lda, const float* x,
            float beta, float* y) noexcept;

// y1 = A^T x1 and y2 = A^T x2 in one pass over A (the real and imaginary parts of a
// split-complex vector through one real matrix); each element summed over the rows in order.
void sgemvT2(std::size_t rows, std::size_t cols, const float* a, std::size_t lda, const float* x1, const float* x2,
             float* y1, float* y2) noexcept;

// C = alpha * A^T B + beta * C: A is k x m (lda), B is k x n (ldb), C is m x n (ldc); the same
// products as sgemmABt on the transposed operands, summed over k in order, with the inner loop
// running along C's rows. beta == 0 ignores the old C.
void sgemmAtB(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
              const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) noexcept;

// y = alpha * x + beta * y over n elements.
void saxpby(std::size_t n, float alpha, const float* x, float beta, float* y) noexcept;

// C (rows x cols, row length ldc) = transpose of A (cols x rows, row length lda).
void mtrans(const float* a, std::size_t lda, float* c, std::size_t ldc, std::size_t rows, std::size_t cols) noexcept;

// c[i] = a[i] * b[i] over n elements.
void vmul(const float* a, const float* b, float* c, std::size_t n) noexcept;

// The complex product y = W x of a split-complex rows x cols matrix (real parts `wr`, imaginary
// parts `wi`, row length ldw) and a split-complex vector, in one pass over the matrix: the four
// real products Re W Re X, Im W Im X, Re W Im X, Im W Re X of the sgemv formulation, summed as
// Re y = Re W Re x - Im W Im x and Im y = Re W Im x + Im W Re x.
void cgemvSplit(std::size_t rows, std::size_t cols, const float* wr, const float* wi, std::size_t ldw,
                const float* xr, const float* xi, float* yr, float* yi) noexcept;

// The same complex product y = W x, with W stored column by column in the order it is streamed:
// column q holds the real parts of its rows at w + q * ldw and the imaginary parts at
// w + q * ldw + imOffset, each padded with zeros to a multiple of 4 rows (the padding is read).
// The sums stay in registers across the whole row of columns, each in a fixed order.
// Element q of x is read at xr[q * incx], xi[q * incx].
void cgemvColumns(std::size_t rows, std::size_t cols, const float* w, std::size_t ldw, std::size_t imOffset,
                  const float* xr, const float* xi, std::size_t incx, float* yr, float* yi) noexcept;

// cgemvColumns with 8 rows per register on every CPU: the form CPUs without AVX-512 run, which
// the 16-row form of those with it matches bit for bit (the tests compare the two).
void cgemvColumnsEightLanes(std::size_t rows, std::size_t cols, const float* w, std::size_t ldw, std::size_t imOffset,
                            const float* xr, const float* xi, std::size_t incx, float* yr, float* yi) noexcept;

}  // namespace tavrin::blas
