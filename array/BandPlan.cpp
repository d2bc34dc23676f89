/*
 * Groups FFT bins into bands by rounded ERB number: each bin whose rounded number differs from the
 * previous bin's starts a new band, so bin 0 is always band 0 and bandEdges ends with usedBins.
 */
#include "array/BandPlan.h"

#include <cmath>

namespace tavrin {

std::int32_t roundedErbNumber(int bin, double binHz)
{
    return static_cast<std::int32_t>(std::floor(21.4 * std::log10(1.0 + 0.00437 * bin * binHz) + 0.5));
}

BandPlan::BandPlan(double sampleRateHz, int fftSize, int usedBins)
{
    bandEdges.push_back(0);
    if (usedBins <= 0) return;
    // The quotient is rounded to float before it is widened to double.
    const double binHz = static_cast<float>(sampleRateHz) / static_cast<float>(fftSize);
    binBands.resize(static_cast<std::size_t>(usedBins));
    std::int32_t band = 0;
    std::int32_t previous = roundedErbNumber(0, binHz);
    for (int k = 1; k < usedBins; ++k) {
        const std::int32_t erb = roundedErbNumber(k, binHz);
        if (erb != previous) {
            ++band;
            bandEdges.push_back(k);
        }
        previous = erb;
        binBands[static_cast<std::size_t>(k)] = band;
    }
    bandCount = band + 1;
    bandEdges.push_back(usedBins);
}

}  // namespace tavrin
