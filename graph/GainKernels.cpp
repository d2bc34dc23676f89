/*
 * These are plain in-place float loops. `__restrict` tells the compiler that the arrays do not
 * overlap, so it may vectorize them.
 */
#include "graph/GainKernels.h"

#include "graph/HotLoop.h"

namespace tavrin::kernels {

ORBIPHON_HOT_LOOP void scale(float* __restrict x, std::size_t count, float gain) noexcept
{
    for (std::size_t k = 0; k < count; ++k) x[k] *= gain;
}

ORBIPHON_HOT_LOOP void multiply(float* __restrict x, const float* __restrict weight, std::size_t count) noexcept
{
    for (std::size_t k = 0; k < count; ++k) x[k] *= weight[k];
}

ORBIPHON_HOT_LOOP void rampFrames(float* __restrict block, std::size_t frames, std::size_t channels, float from,
                                  float step) noexcept
{
    for (std::size_t f = 0; f < frames; ++f) {
        // The gain is computed from f instead of being summed step by step, so rounding does not
        // build up across frames: starting at 0.5 with a step of 0.125, frame 3 gets exactly
        // 0.875.
        const float gain = from + static_cast<float>(f) * step;
        float* __restrict frameData = block + f * channels;
        for (std::size_t c = 0; c < channels; ++c) frameData[c] *= gain;
    }
}

}  // namespace tavrin::kernels
