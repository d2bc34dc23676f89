/*
 * Builds the frequency-axis table once from the slice matrices and interpolates bin grids from it.
 * For each element, the constructor gathers its slices into a 257-bin half spectrum and doubles
 * the resolution with SliceAxisDoubler. It then writes three conjugate mirror rows, the 513
 * doubled rows and trailing copies of the last slice. `resample` walks positions from 1 in steps
 * of delta, blending six consecutive rows, and fills every bin after the first out-of-range
 * position with the last slice.
 */
#include "array/Resample_tf.h"

#include "dsp/SixTapKernel.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tavrin {

namespace {

constexpr std::size_t sliceFftLength = 512;                  // one period of the slice axis
constexpr std::size_t doubledLength = 2 * sliceFftLength;    // the response laid out twice
constexpr std::size_t halfBins = sliceFftLength / 2 + 1;     // 257
constexpr std::size_t doubledBins = doubledLength / 2 + 1;   // 513
constexpr std::size_t taperLength = 128;
constexpr std::size_t mirroredRows = 3;  // rows below the 0 Hz row

// Raised-cosine taper w_i = 0.5 + 0.5 cos(i pi / 128), i = 0..127, in single precision.
std::array<float, taperLength> makeTaper()
{
    std::array<float, taperLength> w{};
    for (std::size_t i = 0; i < taperLength; ++i) w[i] = 0.5f + 0.5f * std::cos(static_cast<float>(i) * 0.0245436933f);
    return w;
}

// One row of interpolated matrices: out = sum_j w_j * rows[j * stride], j = 0..5.
void interpolateRow(const float* rows, std::size_t stride, const float* w, std::size_t n,
                                      float* out) noexcept
{
    const float* r0 = rows;
    const float* r1 = r0 + stride;
    const float* r2 = r1 + stride;
    const float* r3 = r2 + stride;
    const float* r4 = r3 + stride;
    const float* r5 = r4 + stride;
    for (std::size_t e = 0; e < n; ++e)
        out[e] = w[0] * r0[e] + w[1] * r1[e] + w[2] * r2[e] + w[3] * r3[e] + w[4] * r4[e] + w[5] * r5[e];
}

}  // namespace

SliceAxisDoubler::SliceAxisDoubler()
    : transform(doubledLength, 1, FFTUse::occasional), halfRe(halfBins), halfIm(halfBins), response(sliceFftLength), doubled(doubledLength)
{
}

void SliceAxisDoubler::operator()(const float* xRe, const float* xIm, float* rRe, float* rIm) noexcept
{
    static const std::array<float, taperLength> taper = makeTaper();
    std::copy_n(xRe, halfBins, halfRe.data());
    std::copy_n(xIm, halfBins, halfIm.data());
    // The 257 complex bins give 512 real samples: one period of the element's response along the
    // slice axis.
    transform.ifft({halfRe.data(), halfIm.data(), {1, halfBins}, {halfBins, 1}}, {response.data(), {1, sliceFftLength}}, 0);
    for (std::size_t t = 0; t < sliceFftLength; ++t) {
        const float h = response[t] * (1.0f / 1024.0f);
        doubled[t] = h;
        doubled[t + sliceFftLength] = h;
    }
    // Tapers both copies toward the middle: indices 256..383 and 767 down to 640. For example, i =
    // 0 keeps samples 256 and 767 at full weight, and i = 127 leaves samples 383 and 640 nearly
    // zero.
    for (std::size_t i = 0; i < taperLength; ++i) {
        doubled[256 + i] *= taper[i];
        doubled[767 - i] *= taper[i];
    }
    // Clears samples 384..639, the middle 256 samples that neither taper loop covers.
    std::fill(doubled.begin() + 384, doubled.begin() + 640, 0.0f);
    transform.fft({doubled.data(), {1, doubledLength}}, {rRe, rIm, {1, doubledBins}, {doubledBins, 1}}, 0);
}

Resample_tf::Resample_tf(const SliceMatrices& slices)
{
    const std::size_t n = slices.elements;
    last.resize(n);
    for (std::size_t e = 0; e < n; ++e) last[e] = slices.at(tableSlices - 1, e);
    table.assign(2 * rows * n, 0.0f);
    float* tableRe = table.data();
    float* tableIm = table.data() + rows * n;
    size = static_cast<std::int32_t>(sliceFftLength);
    if (n == 0) return;

    SliceAxisDoubler doubler;
    std::vector<float> xRe(halfBins), xIm(halfBins), rRe(doubledBins), rIm(doubledBins);
    for (std::size_t e = 0; e < n; ++e) {
        for (std::size_t j = 0; j < halfBins; ++j) {
            // Half-spectrum bins past the last slice repeat it.
            const std::complex<float> value = slices.at(std::min(j, tableSlices - 1), e);
            xRe[j] = value.real();
            xIm[j] = value.imag();
        }
        doubler(xRe.data(), xIm.data(), rRe.data(), rIm.data());
        // Row r gets the conjugate of bin 3 - r: row 0 gets bin 3 and row 2 gets bin 1. Row 3 (0
        // Hz) is then the centre of symmetry, so the six taps near 0 Hz read valid rows.
        for (std::size_t r = 0; r < mirroredRows; ++r) {
            tableRe[r * n + e] = rRe[mirroredRows - r];
            tableIm[r * n + e] = -rIm[mirroredRows - r];
        }
        for (std::size_t k = 0; k < doubledBins; ++k) {
            tableRe[(mirroredRows + k) * n + e] = rRe[k];
            tableIm[(mirroredRows + k) * n + e] = rIm[k];
        }
        // Interpolation reads rows floor(x) to floor(x) + 5. With x below 513, the highest row
        // read is 517, which lies within these padding rows.
        for (std::size_t r = mirroredRows + doubledBins; r < rows; ++r) {
            tableRe[r * n + e] = last[e].real();
            tableIm[r * n + e] = last[e].imag();
        }
    }
}

void Resample_tf::resample(float delta, std::size_t bins, float* re, float* im) const noexcept
{
    const std::size_t n = elements();
    const float* tableRe = table.data();
    const float* tableIm = table.data() + rows * n;
    std::size_t k = 0;
    float x = 1.0f;
    for (; k < bins; ++k, x += delta) {
        // Written as a negation so that a NaN position also stops the loop. After the first
        // out-of-range position, every remaining bin takes the last slice, even if later positions
        // would be back in range.
        if (!(x < lastPosition && x >= 0.0f)) break;
        const float base = std::floor(x);
        // t runs from -0.5 to 0.5. For example, x = 4.25 gives base 4 and t = -0.25, blending rows
        // 4 to 9.
        const std::array<float, sixTapCount> w = sixTapWeights(x - base - 0.5f);
        const auto row = static_cast<std::size_t>(base);
        interpolateRow(tableRe + row * n, n, w.data(), n, re + k * n);
        interpolateRow(tableIm + row * n, n, w.data(), n, im + k * n);
    }
    for (; k < bins; ++k)
        for (std::size_t e = 0; e < n; ++e) {
            re[k * n + e] = last[e].real();
            im[k * n + e] = last[e].imag();
        }
}

}  // namespace tavrin
