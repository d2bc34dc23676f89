#include "dsp/ConvolutionKernels.h"

#include "dsp/HotLoop.h"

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

#if defined(__SSE__)
// Transposes the 4 × 4 block at `source` (rows `sourceStride` apart) to `target` (rows
// `targetStride` apart), adding the 4 × 4 block at `add` (laid out like the target) if given.
inline void transpose4(const float* source, std::size_t sourceStride, float* target, std::size_t targetStride,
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
constexpr std::size_t block = 4;
#else
constexpr std::size_t block = 1;
#endif

// target[j·targetStride + i] = source[i·sourceStride + j] (+ add[j·targetStride + i]) for
// i < sourceRows, j < sourceColumns.
inline void transpose(const float* source, std::size_t sourceStride, std::size_t sourceRows, std::size_t sourceColumns,
                      float* target, std::size_t targetStride, const float* add) noexcept
{
    // Tiles of 16 source columns keep the strided side of the copy in the first-level cache.
    constexpr std::size_t tile = 16;
    for (std::size_t j0 = 0; j0 < sourceColumns; j0 += tile) {
        const std::size_t j1 = j0 + tile < sourceColumns ? j0 + tile : sourceColumns;
        std::size_t i = 0;
#if defined(__SSE__)
        for (; i + block <= sourceRows; i += block) {
            std::size_t j = j0;
            for (; j + block <= j1; j += block)
                transpose4(source + i * sourceStride + j, sourceStride, target + j * targetStride + i, targetStride,
                           add != nullptr ? add + j * targetStride + i : nullptr);
            for (; j < j1; ++j)
                for (std::size_t k = i; k < i + block; ++k)
                    target[j * targetStride + k] =
                        source[k * sourceStride + j] + (add != nullptr ? add[j * targetStride + k] : 0.0f);
        }
#endif
        for (; i < sourceRows; ++i)
            for (std::size_t j = j0; j < j1; ++j)
                target[j * targetStride + i] = source[i * sourceStride + j] + (add != nullptr ? add[j * targetStride + i] : 0.0f);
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
