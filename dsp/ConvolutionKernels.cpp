#include "dsp/ConvolutionKernels.h"

#include "graph/HotLoop.h"

#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tavrin::kernels {

ORBIPHON_HOT_LOOP
void multiplySpectra(const float* x, const float* r, float* y, std::size_t bins) noexcept
{
    for (std::size_t k = 0; k < bins; ++k) {
        const float xr = x[2 * k], xi = x[2 * k + 1];
        const float rr = r[2 * k], ri = r[2 * k + 1];
        y[2 * k] = xr * rr - xi * ri;
        y[2 * k + 1] = xr * ri + xi * rr;
    }
}

ORBIPHON_HOT_LOOP
void multiplyMirroredSpectra(const float* mirror, const float* r, float* y, std::size_t bins) noexcept
{
    for (std::size_t k = 0; k < bins; ++k) {
        const float* x = mirror - 2 * k;
        const float xr = x[0], xi = -x[1];
        const float rr = r[2 * k], ri = r[2 * k + 1];
        y[2 * k] = xr * rr - xi * ri;
        y[2 * k + 1] = xr * ri + xi * rr;
    }
}

namespace {

// The helpers below are forced inline so that each clone of the kernels compiles them for its
// own instruction set.

// Eight floats in one vector: one AVX register in the x86-64-v3 and v4 clones, two SSE
// registers in the baseline one.
typedef float Float8 __attribute__((vector_size(32)));
typedef int Lanes8 __attribute__((vector_size(32)));

// Transposes the 8 × 8 block at `source` (rows `sourceStride` apart) to `target` (rows
// `targetStride` apart), adding the 8 × 8 block at `add` (laid out like the target) if given.
// Three shuffle stages: pairs within 128-bit halves, quadruples within halves, then halves.
[[gnu::always_inline]] inline void transpose8(const float* source, std::size_t sourceStride, float* target, std::size_t targetStride,
                       const float* add) noexcept
{
    Float8 r[8];
    // Vectors cross no function boundary (that would tie the ABI to the instruction set).
    for (std::size_t k = 0; k < 8; ++k) std::memcpy(&r[k], source + k * sourceStride, sizeof(Float8));
    constexpr Lanes8 pairsLow = {0, 8, 1, 9, 4, 12, 5, 13}, pairsHigh = {2, 10, 3, 11, 6, 14, 7, 15};
    constexpr Lanes8 quadsLow = {0, 1, 8, 9, 4, 5, 12, 13}, quadsHigh = {2, 3, 10, 11, 6, 7, 14, 15};
    constexpr Lanes8 halvesLow = {0, 1, 2, 3, 8, 9, 10, 11}, halvesHigh = {4, 5, 6, 7, 12, 13, 14, 15};
    Float8 t[8], u[8];
    for (std::size_t k = 0; k < 8; k += 2) {
        t[k] = __builtin_shuffle(r[k], r[k + 1], pairsLow);
        t[k + 1] = __builtin_shuffle(r[k], r[k + 1], pairsHigh);
    }
    for (std::size_t k = 0; k < 8; k += 4)
        for (std::size_t h = 0; h < 2; ++h) {
            u[k + 2 * h] = __builtin_shuffle(t[k + h], t[k + h + 2], quadsLow);
            u[k + 2 * h + 1] = __builtin_shuffle(t[k + h], t[k + h + 2], quadsHigh);
        }
    Float8 columns[8];
    for (std::size_t k = 0; k < 4; ++k) {
        columns[k] = __builtin_shuffle(u[k], u[k + 4], halvesLow);
        columns[k + 4] = __builtin_shuffle(u[k], u[k + 4], halvesHigh);
    }
    // Every `add` row is read before any target row is written: the two may overlap.
    if (add != nullptr)
        for (std::size_t k = 0; k < 8; ++k) {
            Float8 summand;
            std::memcpy(&summand, add + k * targetStride, sizeof(Float8));
            columns[k] += summand;
        }
    for (std::size_t k = 0; k < 8; ++k) std::memcpy(target + k * targetStride, &columns[k], sizeof(Float8));
}

#if defined(__SSE__)
// The same for a 4 × 4 block.
[[gnu::always_inline]] inline void transpose4(const float* source, std::size_t sourceStride, float* target, std::size_t targetStride,
                       const float* add) noexcept
{
    __m128 a = _mm_loadu_ps(source);
    __m128 b = _mm_loadu_ps(source + sourceStride);
    __m128 c = _mm_loadu_ps(source + 2 * sourceStride);
    __m128 d = _mm_loadu_ps(source + 3 * sourceStride);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    if (add != nullptr) {
        a = _mm_add_ps(a, _mm_loadu_ps(add));
        b = _mm_add_ps(b, _mm_loadu_ps(add + targetStride));
        c = _mm_add_ps(c, _mm_loadu_ps(add + 2 * targetStride));
        d = _mm_add_ps(d, _mm_loadu_ps(add + 3 * targetStride));
    }
    _mm_storeu_ps(target, a);
    _mm_storeu_ps(target + targetStride, b);
    _mm_storeu_ps(target + 2 * targetStride, c);
    _mm_storeu_ps(target + 3 * targetStride, d);
}
#endif

[[gnu::always_inline]] inline void transposeOne(const float* source, std::size_t sourceStride, float* target, std::size_t targetStride,
                         const float* add, std::size_t i, std::size_t j) noexcept
{
    target[j * targetStride + i] = source[i * sourceStride + j] + (add != nullptr ? add[j * targetStride + i] : 0.0f);
}

// target[j·targetStride + i] = source[i·sourceStride + j] (+ add[j·targetStride + i]) for
// i < sourceRows, j < sourceColumns: strips of 8, then 4, then single source rows.
[[gnu::always_inline]] inline void transpose(const float* source, std::size_t sourceStride, std::size_t sourceRows, std::size_t sourceColumns,
                      float* target, std::size_t targetStride, const float* add) noexcept
{
    const auto addAt = [add](std::size_t offset) { return add != nullptr ? add + offset : nullptr; };
    // Tiles of 16 source columns keep the strided side of the copy in the first-level cache.
    constexpr std::size_t tile = 16;
    for (std::size_t j0 = 0; j0 < sourceColumns; j0 += tile) {
        const std::size_t j1 = j0 + tile < sourceColumns ? j0 + tile : sourceColumns;
        std::size_t i = 0;
        for (; i + 8 <= sourceRows; i += 8) {
            std::size_t j = j0;
            for (; j + 8 <= j1; j += 8)
                transpose8(source + i * sourceStride + j, sourceStride, target + j * targetStride + i, targetStride,
                           addAt(j * targetStride + i));
            for (; j < j1; ++j)
                for (std::size_t k = i; k < i + 8; ++k) transposeOne(source, sourceStride, target, targetStride, add, k, j);
        }
#if defined(__SSE__)
        for (; i + 4 <= sourceRows; i += 4) {
            std::size_t j = j0;
            for (; j + 4 <= j1; j += 4)
                transpose4(source + i * sourceStride + j, sourceStride, target + j * targetStride + i, targetStride,
                           addAt(j * targetStride + i));
            for (; j < j1; ++j)
                for (std::size_t k = i; k < i + 4; ++k) transposeOne(source, sourceStride, target, targetStride, add, k, j);
        }
#endif
        for (; i < sourceRows; ++i)
            for (std::size_t j = j0; j < j1; ++j) transposeOne(source, sourceStride, target, targetStride, add, i, j);
    }
}

}  // namespace

ORBIPHON_HOT_LOOP
void rowsToFrames(const float* rows, std::size_t rowStride, std::size_t channels, std::size_t frameCount,
                  float* frames, std::size_t frameStride, const float* add) noexcept
{
    transpose(rows, rowStride, channels, frameCount, frames, frameStride, add);
}

ORBIPHON_HOT_LOOP
void framesToRows(const float* frames, std::size_t frameStride, std::size_t channels, std::size_t frameCount,
                  float* rows, std::size_t rowStride) noexcept
{
    transpose(frames, frameStride, frameCount, channels, rows, rowStride, nullptr);
}

}  // namespace tavrin::kernels
