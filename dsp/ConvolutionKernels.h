#pragma once
// The per-sample loops of the FFT convolution: spectrum products on FFTW's interleaved complex
// bins (re, im pairs) and the transposes between interleaved frames and per-channel rows.
// Each is compiled for the CPU it runs on (ORBIPHON_HOT_LOOP); the products are written on
// plain floats so that no complex multiply becomes a library call.
//
// [any thread] Pure functions of their arguments; no allocation.

#include <cstddef>

namespace tavrin::kernels {

// y[k] = x[k] · r[k] for k = 0 … bins − 1 (complex, interleaved).
void multiplySpectra(const float* x, const float* r, float* y, std::size_t bins) noexcept;

// y[k] = conj(x[−k]) · r[k] for k = 0 … bins − 1: `mirror` points at the bin whose conjugate
// lands in y[0]; later bins read downwards from it (the upper half of a real signal's
// spectrum, rebuilt from the lower half).
void multiplyMirroredSpectra(const float* mirror, const float* r, float* y, std::size_t bins) noexcept;

// Rows (channels × frames, row c at rows + c·rowStride) to interleaved frames (frame f,
// channel c at frames[f·frameStride + c]); when `add` is not null (interleaved like the
// destination, frame stride `frameStride`) its samples are added.
void rowsToFrames(const float* rows, std::size_t rowStride, std::size_t channels, std::size_t frameCount,
                  float* frames, std::size_t frameStride, const float* add) noexcept;

// Interleaved frames (frame f, channel c at frames[f·frameStride + c]) to rows (row c at
// rows + c·rowStride), for `channels` channels and `frameCount` frames.
void framesToRows(const float* frames, std::size_t frameStride, std::size_t channels, std::size_t frameCount,
                  float* rows, std::size_t rowStride) noexcept;

}  // namespace tavrin::kernels
