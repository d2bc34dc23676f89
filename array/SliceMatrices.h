#pragma once
// The per-slice encoding matrices the processor derives from the tables before resampling them
// onto its FFT bins: the table's first `outputs` channels and `inputs` capsules, divided by the
// de-emphasis response, attenuated where the level table marks a channel unreliable, and with
// a rebuilt 0 Hz slice. Built in `prepare` [graph thread]; allocates.

#include "array/ArrayTableSet.h"
#include "graph/mtrixref.h"

#include <complex>
#include <cstddef>
#include <vector>

namespace tavrin {

// Above this level (dB) a channel's row is attenuated, and a channel of degree 2 or more counts
// as unusable in the noise model.
inline constexpr float levelLimitThresholdDb = -4.0f;

// The rate at which the de-emphasis design puts slice j at the angle pi * j / 97:
// 2 * 97 * c(25 °C) / sliceWavelengthMetres.
inline constexpr float sliceDesignRateHz = 39191.863f;

// The de-emphasis shelf corner the chains use, in Hz.
inline constexpr float deemphasisShelfHz = 1000.0f;

// Gain applied to a row whose level is `levelDb`: 1 up to the threshold, then
// 10^(-0.15 * level - 0.6), falling by 3 dB per dB above it. The exponent is formed in single
// precision, the power in double, the result rounded to single.
[[nodiscard]] float levelLimitGain(float levelDb) noexcept;

// 1/H of the de-emphasis response at slice j >= 1 (H evaluated in double, rounded to single,
// inverted in single precision as conj(H) / |H|^2).
[[nodiscard]] std::complex<float> deemphasisReciprocalAtSlice(std::size_t slice);

struct SliceMatrices {
    // Builds the matrices of `outputs` ambisonic channels by `inputs` capsules from `tables`
    // (which must be complete, outputs <= 36, inputs <= 84).
    SliceMatrices(const ArrayTableSet& tables, std::size_t outputs, std::size_t inputs);

    std::size_t outputs = 0;   // M
    std::size_t inputs = 0;    // Q
    std::size_t elements = 0;  // M * Q; element e = m * Q + q
    // [slice][element], split complex: all real parts, then all imaginary parts.
    std::vector<float> values;

    [[nodiscard]] cmtrixref<const float, 2> view() const noexcept
    {
        return {values.data(), values.data() + tableSlices * elements, {tableSlices, elements}, {elements, 1}};
    }
    [[nodiscard]] std::complex<float> at(std::size_t slice, std::size_t element) const noexcept
    {
        const std::size_t i = slice * elements + element;
        return {values[i], values[tableSlices * elements + i]};
    }
};

}  // namespace tavrin
