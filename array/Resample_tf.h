#pragma once
// The frequency-axis resampler of the encoding matrices. The tables give one matrix per slice;
// the processor needs one per FFT bin, at positions that move with the speed of sound. Built
// once per preparation, it doubles the tables' frequency resolution through each element's
// impulse response along the slice axis (`table`), and then serves any bin grid by six-tap
// polynomial interpolation between its rows (`resample`).
//
// Rows of `table`: row 3 + 2j belongs to slice j, row 3 + 2j + 1 to the half-slice above it;
// rows 0..2 mirror rows 4..6 below 0 Hz (complex conjugates); rows 516..518 repeat slice 96.
// Even rows reproduce the slices exactly only when an element's response along the slice
// axis lies within lags -127..127: the 512-periodic response is laid out twice in 1024
// samples and only tapered, so lags 128..255 (and -256..-129) also enter once more, weighted
// by the taper, at their aliased position.
//
// Threads: built [graph thread] by prepare; `resample` [graph or metadata thread] only reads.

#include "array/SliceMatrices.h"
#include "dsp/HugePageAllocator.h"
#include "dsp/REALFFT.h"
#include "graph/mtrixref.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin {

// One element's step from slices to half-slices: the 257-bin half spectrum X along the slice axis
// (slices 0..96, then slice 96 repeated) to the 513-bin spectrum R of twice the resolution, by a
// 512-point inverse transform (scaled by 1/1024), the response laid out twice in 1024 samples,
// a raised-cosine taper over lags 256..383 and -257..-384 with zeros beyond, and a 1024-point
// forward transform (2 x DFT). R[2j] = X[j] when the response lies within lags -127..127.
// Owns its transform and work rows; [one thread at a time].
class SliceAxisDoubler {
public:
    static constexpr std::size_t halfBins = 257;
    static constexpr std::size_t doubledBins = 513;

    SliceAxisDoubler();
    void operator()(const float* xRe, const float* xIm, float* rRe, float* rIm) noexcept;

private:
    REALFFT<float> transform;
    std::vector<float> halfRe, halfIm, response, doubled;
};

class Resample_tf {
public:
    static constexpr std::size_t rows = 519;
    // Positions at or beyond this (and below 0) take the slice-96 matrices.
    static constexpr float lastPosition = static_cast<float>(rows - 6);

    Resample_tf() = default;
    // Steps: last slice kept, each element's 97 slices turned into 513 rows. Allocates.
    explicit Resample_tf(const SliceMatrices& slices);

    // [any thread] Matrices for `bins` bins into `re` and `im` (bins x elements each): bin k
    // sits at table position x_k, x_0 = 1 and x_{k+1} = x_k + delta accumulated in single
    // precision, and takes sum_j w_j(t) * row(floor(x_k) + j), t = x_k - floor(x_k) - 0.5, with
    // the six-tap kernel; from the first bin outside 0 <= x < 513 on, the slice-96 matrices.
    void resample(float delta, std::size_t bins, float* re, float* im) const noexcept;

    [[nodiscard]] bool empty() const noexcept { return table.empty(); }
    [[nodiscard]] std::size_t elements() const noexcept { return last.size(); }
    // The rows, {rows, elements}, split complex.
    [[nodiscard]] cmtrixref<const float, 2> tableView() const noexcept
    {
        const std::size_t n = elements();
        return {table.data(), table.data() + rows * n, {rows, n}, {n, 1}};
    }
    // Bytes held by the table and the slice-96 matrices.
    [[nodiscard]] std::size_t bytes() const noexcept
    {
        return table.size() * sizeof(float) + last.size() * sizeof(std::complex<float>);
    }

    // Length of the inverse transform along the slice axis (512 once built).
    std::int32_t size = 0;
    // Per element e = m * Q + q, the slice-96 value.
    std::vector<std::complex<float>> last;
    // rows x elements real parts, then rows x elements imaginary parts. On huge pages: it is
    // written element by element, a row apart (12 KB at order 5), and a preparation on 4 KB pages
    // spent most of its time in their page faults.
    std::vector<float, HugePageAllocator<float>> table;
};

}  // namespace tavrin
