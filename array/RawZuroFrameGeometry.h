#pragma once
// The extents and buffers of the array processor's frame in progress (internal to its per-frame
// work).

#include "array/RawZuroFilter.h"

#include <cstddef>

namespace tavrin {

// Extents of the frame's arrays, from the installed matrices.
struct RawZuroFilter::FrameGeometry {
    std::size_t bins = 0;      // nbins
    std::size_t outputs = 0;   // M
    std::size_t inputs = 0;    // Q
    std::size_t usedBins = 0;  // K (bins of the band plan), at most `bins`
    const float* wRe = nullptr;
    const float* wIm = nullptr;
    float* xRe = nullptr;  // inSpectrum: bins x Q
    float* xIm = nullptr;
    float* yRe = nullptr;  // directSpectrum: bins x M
    float* yIm = nullptr;
    float* rRe = nullptr;  // resultSpectrum: bins x M
    float* rIm = nullptr;

    [[nodiscard]] std::size_t matrixSize() const noexcept { return outputs * inputs; }
};

}  // namespace tavrin
