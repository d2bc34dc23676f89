#include "dsp/BlockKernels.h"

#include "graph/HotLoop.h"

namespace tavrin::kernels {

namespace {

// Eight floats as one value: the clones compile its operations to one AVX register, the
// baseline to two SSE registers.
using Eight = float __attribute__((vector_size(32)));
using EightIndices = int __attribute__((vector_size(32)));

// r[i] holds row i of an 8 × 8 square on entry and column i on return. Inlined into each
// clone, so that no vector crosses a call.
[[gnu::always_inline]] inline void transposeEight(Eight (&r)[8]) noexcept
{
    constexpr EightIndices lowPairs{0, 8, 1, 9, 4, 12, 5, 13}, highPairs{2, 10, 3, 11, 6, 14, 7, 15};
    constexpr EightIndices lowQuads{0, 1, 8, 9, 4, 5, 12, 13}, highQuads{2, 3, 10, 11, 6, 7, 14, 15};
    constexpr EightIndices lowHalves{0, 1, 2, 3, 8, 9, 10, 11}, highHalves{4, 5, 6, 7, 12, 13, 14, 15};
    Eight t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shuffle(r[i], r[i + 1], lowPairs);
        t[i + 1] = __builtin_shuffle(r[i], r[i + 1], highPairs);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shuffle(t[i], t[i + 2], lowQuads);
        u[i + 1] = __builtin_shuffle(t[i], t[i + 2], highQuads);
        u[i + 2] = __builtin_shuffle(t[i + 1], t[i + 3], lowQuads);
        u[i + 3] = __builtin_shuffle(t[i + 1], t[i + 3], highQuads);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = __builtin_shuffle(u[i], u[i + 4], lowHalves);
        r[i + 4] = __builtin_shuffle(u[i], u[i + 4], highHalves);
    }
}

}  // namespace

ORBIPHON_HOT_LOOP void windowIntoRows(const float* __restrict block, std::size_t stride, std::size_t frames,
                                      std::size_t channels, const float* __restrict weight, float* __restrict rows,
                                      std::size_t rowStride) noexcept
{
    // Squares of 8 frames × 8 channels, transposed in registers: contiguous reads of a frame's
    // channels, contiguous writes of a channel's frames (a plain loop reads the block at the
    // channel stride, which no clone speeds up). Eight channels at a time from the first frame
    // to the last: the rows lie a power of two apart, and writing all of them at one frame
    // before moving on thrashes the cache sets (4× slower than the plain loop).
    constexpr std::size_t side = 8;
    const std::size_t squareFrames = frames - frames % side, squareChannels = channels - channels % side;
    for (std::size_t c0 = 0; c0 < squareChannels; c0 += side)
        for (std::size_t k0 = 0; k0 < squareFrames; k0 += side) {
            Eight w;
            __builtin_memcpy(&w, weight + k0, sizeof w);
            Eight square[side];
            for (std::size_t i = 0; i < side; ++i) __builtin_memcpy(&square[i], block + (k0 + i) * stride + c0, sizeof w);
            transposeEight(square);
            for (std::size_t j = 0; j < side; ++j) {
                const Eight weighted = w * square[j];
                __builtin_memcpy(rows + (c0 + j) * rowStride + k0, &weighted, sizeof w);
            }
        }
    // The channels and frames outside whole squares.
    for (std::size_t c = 0; c < channels; ++c) {
        float* __restrict row = rows + c * rowStride;
        const std::size_t first = c < squareChannels ? squareFrames : 0;
        for (std::size_t k = first; k < frames; ++k) row[k] = weight[k] * block[k * stride + c];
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

}  // namespace tavrin::kernels
