#pragma once
// The delay of a signal against its reference, from the peak of their cross-correlation.

#include <cstddef>
#include <vector>

namespace tavrin::analyse {

struct Delay {
    long frames = 0;           // signal[t] ~ g * reference[t - frames]
    double correlation = 0.0;  // normalised at the peak, -1..1: the sign shows a polarity flip
};

// Searches lags 0..maxLag frames; the peak of |correlation| wins, so an inverted signal is
// found with a negative correlation rather than missed.
Delay findDelay(const std::vector<float>& reference, const std::vector<float>& signal, long maxLag);

}  // namespace tavrin::analyse
