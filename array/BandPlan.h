#pragma once
// The frequency bands of the parametric stage: the bins from 0 Hz up to `usedBins`, grouped by
// their rounded ERB number (Glasberg and Moore, 21.4 log10(1 + 0.00437 f)). Bins with the same
// rounded ERB number form one band; a band never skips, so low bins are bands of their own.

#include <cstdint>
#include <vector>

namespace tavrin {

struct BandPlan {
    // `usedBins` bins of an FFT of `fftSize` at `sampleRateHz` (bin width fs/N in single
    // precision, then used in double). No bins give no bands.
    BandPlan(double sampleRateHz, int fftSize, int usedBins);

    std::int32_t bandCount = 0;          // B
    std::vector<std::int32_t> binBands;  // per bin, its band
    std::vector<std::int32_t> bandEdges; // B + 1 entries: first bin of each band, then usedBins
};

// The rounded ERB number of bin k: floor(21.4 log10(1 + 0.00437 k binHz) + 0.5), in double.
[[nodiscard]] std::int32_t roundedErbNumber(int bin, double binHz);

}  // namespace tavrin
