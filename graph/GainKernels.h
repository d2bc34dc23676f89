#pragma once
// Element-wise gain loops, shared by the gain filter and the block filters above it; compiled
// for the CPU they run on (ORBIPHON_HOT_LOOP). They allocate nothing, take no locks and may run
// on any thread.

#include <cstddef>

namespace tavrin::kernels {

// x[k] ·= gain for k < count.
void scale(float* x, std::size_t count, float gain) noexcept;

// x[k] ·= weight[k] for k < count.
void multiply(float* x, const float* weight, std::size_t count) noexcept;

// Frame f of an interleaved block (frames × channels, contiguous) scaled by
// from + f·step, in place.
void rampFrames(float* block, std::size_t frames, std::size_t channels, float from, float step) noexcept;

}  // namespace tavrin::kernels
