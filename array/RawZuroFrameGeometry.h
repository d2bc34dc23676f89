#pragma once
// The extents and buffers of the array processor's frame in progress (internal to its per-frame
// work).

#include "array/RawZuroFilter.h"
#include "dsp/Blas.h"

#include <algorithm>
#include <cstddef>

namespace tavrin {

// Extents of the frame's arrays, from the installed matrices.
struct RawZuroFilter::FrameGeometry {
    std::size_t bins = 0;      // nbins
    std::size_t outputs = 0;   // M
    std::size_t inputs = 0;    // Q
    std::size_t usedBins = 0;  // K (bins of the band plan), at most `bins`
    const float* wRe = nullptr;  // encoderView
    const float* wIm = nullptr;
    const EncoderColumns* columns = nullptr;
    const float* xRe = nullptr;  // inSpectrum: bins x Q
    const float* xIm = nullptr;
    float* yRe = nullptr;  // directSpectrum: bins x M
    float* yIm = nullptr;
    float* rRe = nullptr;  // resultSpectrum: bins x M
    float* rIm = nullptr;

    [[nodiscard]] std::size_t matrixSize() const noexcept { return outputs * inputs; }

    // The first `rows` outputs of bin k's direct encoding W[k] x[k] into y (split complex). The
    // columns hold every row a frame asks for; were one missing, the bin would encode silence.
    void encode(std::size_t k, std::size_t rows, float* yr, float* yi) const noexcept
    {
        if (rows < fewestColumnRows) {
            // A few long rows: along the rows of the row-major matrix, where the sums fill whole
            // registers (by columns they would fill half of one).
            const std::size_t at = k * matrixSize();
            blas::cgemvSplit(rows, inputs, wRe + at, wIm + at, inputs, xRe + k * inputs, xIm + k * inputs, yr, yi);
            return;
        }
        const std::size_t held = columns->rows(k);
        if (rows > held) {
            std::fill(yr, yr + rows, 0.0f);
            std::fill(yi, yi + rows, 0.0f);
            return;
        }
        blas::cgemvColumns(rows, inputs, columns->data.data() + columns->offsets[k], 2 * held, held, xRe + k * inputs,
                           xIm + k * inputs, 1, yr, yi);
    }
};

}  // namespace tavrin
