#include "dsp/BlockKernels.h"

#include "dsp/HotLoop.h"

namespace tavrin::kernels {

ORBIPHON_HOT_LOOP void scale(float* __restrict x, std::size_t count, float gain) noexcept
{
    for (std::size_t k = 0; k < count; ++k) x[k] *= gain;
}

ORBIPHON_HOT_LOOP void multiply(float* __restrict x, const float* __restrict weight, std::size_t count) noexcept
{
    for (std::size_t k = 0; k < count; ++k) x[k] *= weight[k];
}

ORBIPHON_HOT_LOOP void windowIntoRows(const float* __restrict block, std::size_t stride, std::size_t frames,
                                      std::size_t channels, const float* __restrict weight, float* __restrict rows,
                                      std::size_t rowStride) noexcept
{
    // Row by row: each row is written contiguously. (Frame by frame instead writes the rows
    // at a stride of the FFT size, a power of two, which thrashes the cache sets: 40× slower.)
    for (std::size_t c = 0; c < channels; ++c) {
        float* __restrict row = rows + c * rowStride;
        for (std::size_t k = 0; k < frames; ++k) row[k] = weight[k] * block[k * stride + c];
    }
}

ORBIPHON_HOT_LOOP void overlapAdd(float* __restrict sum, const float* __restrict frame, std::size_t size,
                                  std::size_t advance, float* __restrict output, std::size_t stride) noexcept
{
    for (std::size_t k = 0; k < advance; ++k) output[k * stride] = sum[k] + frame[k];
    // Moves forward: every read lies at or ahead of the write, so one pass serves.
    float* shifted = sum;
    const float* from = sum + advance;
    const std::size_t kept = size - advance;
    for (std::size_t k = 0; k < kept; ++k) shifted[k] = from[k] + frame[advance + k];
    for (std::size_t k = kept; k < size; ++k) sum[k] = 0.0f;
}

ORBIPHON_HOT_LOOP void rampFrames(float* __restrict block, std::size_t frames, std::size_t channels, float from,
                                  float step) noexcept
{
    for (std::size_t f = 0; f < frames; ++f) {
        const float gain = from + static_cast<float>(f) * step;
        float* __restrict frameData = block + f * channels;
        for (std::size_t c = 0; c < channels; ++c) frameData[c] *= gain;
    }
}

}  // namespace tavrin::kernels
