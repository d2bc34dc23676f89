/*
 * Derives the per-slice encoding matrices from the tables. Each kept table row at slice 1 and up
 * is multiplied by 1/H of the de-emphasis response and by its channel's level gain, then stored
 * split complex. Slice 0 is rebuilt last, from slice 1.
 */
#include "array/SliceMatrices.h"

#include "dsp/Deemphasis.h"

#include <cmath>
#include <numbers>

namespace tavrin {

float levelLimitGain(float levelDb) noexcept
{
    // Written as a negation so that a NaN level keeps gain 1. At the threshold the exponent is 0.6
    // - 0.6 = 0, so the gain curve is continuous there; a level of 0 dB gives 10^-0.6, about
    // 0.251.
    if (!(levelDb > levelLimitThresholdDb)) return 1.0f;
    const float exponent = -0.15f * levelDb - 0.6f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
}

namespace {

const Deemphasis& sliceDeemphasis()
{
    // A function-local static, so the design is built once, on the first call, and every later
    // call shares it.
    static const Deemphasis design(0.0f, deemphasisShelfHz, 3, false, sliceDesignRateHz, 0.0f);
    return design;
}

}  // namespace

std::complex<float> deemphasisReciprocalAtSlice(std::size_t slice)
{
    const double omega = std::numbers::pi * static_cast<double>(slice) / static_cast<double>(tableSlices);
    const std::complex<double> h = sliceDeemphasis().response(std::polar(1.0, omega));
    const float re = static_cast<float>(h.real());
    const float im = static_cast<float>(h.imag());
    const float magnitude2 = re * re + im * im;
    return {re / magnitude2, -im / magnitude2};
}

SliceMatrices::SliceMatrices(const ArrayTableSet& tables, std::size_t outputCount, std::size_t inputCount)
    : outputs(outputCount), inputs(inputCount), elements(outputCount * inputCount),
      values(2 * tableSlices * outputCount * inputCount, 0.0f)
{
    float* re = values.data();
    float* im = values.data() + tableSlices * elements;
    // Slice 0 stays zero here, because the response is infinite at 0 Hz; the loop at the end fills
    // it.
    for (std::size_t j = 1; j < tableSlices; ++j) {
        const std::complex<float> inverse = deemphasisReciprocalAtSlice(j);
        for (std::size_t m = 0; m < outputs; ++m) {
            const float gain = levelLimitGain(tables.levels[j * tableChannels + m]);
            const std::complex<float>* row = &tables.hoabeams[(j * tableChannels + m) * tableCapsules];
            const std::size_t e0 = j * elements + m * inputs;
            for (std::size_t q = 0; q < inputs; ++q) {
                const float a = row[q].real(), b = row[q].imag();
                // The complex product of the table entry and 1/H, scaled by the row's level gain.
                re[e0 + q] = (a * inverse.real() - b * inverse.imag()) * gain;
                im[e0 + q] = (a * inverse.imag() + b * inverse.real()) * gain;
            }
        }
    }
    // 0 Hz, where the de-emphasis response is infinite: no omni, the real part of slice 1 for
    // every other channel.
    for (std::size_t m = 1; m < outputs; ++m)
        for (std::size_t q = 0; q < inputs; ++q) re[m * inputs + q] = re[elements + m * inputs + q];
}

}  // namespace tavrin
