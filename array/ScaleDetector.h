#pragma once
// Measures the quantisation step of a set of float samples: the distance between neighbouring
// points of the grid the values lie on (2^-23 for 24-bit samples of full scale ±1). Three
// estimates in turn: the smallest gap between distinct values, the period of the histogram of
// the gaps (the spectral peak of the windowed histogram), and a correction from the drift of the
// values' phase against that period. Returns 0 when the values show no grid.
//
// Threads: not re-entrant (every call works in the object's buffers); one object serves one
// thread, the chain's metadata thread. `scale` allocates nothing: every work array is sized by
// the constructor. Nothing of it belongs on an audio thread (two sorts and an FFT of N points).

#include "dsp/REALFFT.h"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tavrin {

class ScaleDetector {
public:
    // n: the histogram length N (a power of two ≥ 8; 1024 in every use). Accepts up to 2N values
    // per call. Allocates every work array and plans the FFT (FFTW's planner lock).
    explicit ScaleDetector(std::size_t n);

    ScaleDetector(const ScaleDetector&) = delete;
    ScaleDetector& operator=(const ScaleDetector&) = delete;

    // [metadata thread] The step of the values of both spans taken together (their order and
    // the split between them do not matter). Non-finite values are ignored; of more than 2N
    // values only the first 2N (first span first) count. Result: the step (finite, > 0) or 0.0
    // when none is found: fewer than two distinct values, a single distinct gap, no clear
    // periodic peak in the gap histogram, or a peak at the edge of the search range.
    [[nodiscard]] double scale(std::array<std::span<const float>, 2> samples);

    [[nodiscard]] std::size_t histogramLength() const noexcept { return length; }
    [[nodiscard]] std::size_t maxValues() const noexcept { return 2 * length; }

private:
    // Sorted distinct finite values of the input, at most 2N; returns their count.
    std::size_t collectDistinctValues(std::array<std::span<const float>, 2> samples);
    // Gaps between neighbouring distinct values into `gaps`; returns the smallest gap above a
    // thousandth of the mean gap (or the smallest gap when none is above).
    float measureGaps(std::size_t valueCount);
    // The smallest difference between two clearly distinct gap sizes; 0 when there is none.
    float smallestGapSpacing(std::size_t gapCount);
    // Windowed histogram of gap / best in quarter steps, transformed: fills `spectrum`.
    void transformGapHistogram(std::size_t gapCount, float best);
    // The refined step from the drift of the middle values' phase against `coarseStep`.
    double refineByPhaseDrift(std::size_t valueCount, float coarseStep);

    std::size_t length;  // N
    std::size_t bins;    // N/2 + 1

    std::vector<float> histogram;  // N: windowed histogram (FFT input)
    std::vector<float> window;     // N: falling half of a Hann window, 1 at 0, 0.5 at N/2
    std::vector<float> phases;     // N: phase of each middle value against the coarse step
    std::vector<float> power;      // N/2 + 1: power spectrum of the histogram
    std::vector<float> spectrumBuffer;  // 2·(N/2 + 1): real parts, then imaginary parts
    std::vector<float> values;     // 2N: the sorted distinct values
    std::vector<float> gaps;       // 2N: gaps between them
    std::vector<float> sortedGaps; // 2N: distinct gap sizes, ascending
    REALFFT<float> fft;
};

}  // namespace tavrin
