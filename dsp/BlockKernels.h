#pragma once
// The inner loops of the block filters (analysis and synthesis windows, overlap-add, the
// transposes between interleaved blocks and channel rows; the gains are in
// graph/GainKernels.h), each a small free function
// that is compiled for the CPU it runs on (ORBIPHON_HOT_LOOP: baseline, AVX2/FMA, AVX-512,
// picked once at load time). They allocate nothing, take no locks and may run on any thread;
// source and destination never overlap unless a function says so.
//
// Interleaved blocks hold frame k of channel c at [k·stride + c]; channel rows hold channel c
// at [c·rowStride + k].

#include "graph/GainKernels.h"

#include <cstddef>

namespace tavrin::kernels {

// Weighted transpose of an interleaved block into channel rows:
// rows[c·rowStride + k] = weight[k] · block[k·stride + c] for k < frames, c < channels.
void windowIntoRows(const float* block, std::size_t stride, std::size_t frames, std::size_t channels,
                    const float* weight, float* rows, std::size_t rowStride) noexcept;

// One overlap-add step of one channel row of `size` samples, advancing by `advance` (≤ size):
// output[k·stride] = sum[k] + frame[k] for k < advance; then sum moves by `advance` and
// collects the rest of the frame, sum[k] = sum[k + advance] + frame[k + advance], with zeros
// entering at its end.
void overlapAdd(float* sum, const float* frame, std::size_t size, std::size_t advance, float* output,
                std::size_t stride) noexcept;

}  // namespace tavrin::kernels
