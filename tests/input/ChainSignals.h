#pragma once
// Signals and measurements for the chain tests.

#include "graph/mtrixref.h"
#include "support/SineFit.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace tavrin::test {

// One channel of an interleaved stream.
inline std::vector<float> channelOf(const std::vector<float>& interleaved, std::size_t channels, std::size_t channel)
{
    std::vector<float> x(interleaved.size() / channels);
    for (std::size_t f = 0; f < x.size(); ++f) x[f] = interleaved[f * channels + channel];
    return x;
}

inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace tavrin::test
