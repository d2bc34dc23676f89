#pragma once
// Signals and measurements for the chain tests.

#include "graph/mtrixref.h"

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

struct SineFit {
    double amplitude = 0.0;
    double residualDb = 0.0;  // what the fit leaves, in dB of the fit's power
};

// Least-squares fit of a·sin(w·g) + b·cos(w·g) to y[from …].
inline SineFit fitSine(const std::vector<float>& y, double w, std::size_t from)
{
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t g = from; g < y.size(); ++g) {
        const double s = std::sin(w * static_cast<double>(g)), c = std::cos(w * static_cast<double>(g));
        ss += s * s, sc += s * c, cc += c * c, ys += y[g] * s, yc += y[g] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double error = 0, power = 0;
    for (std::size_t g = from; g < y.size(); ++g) {
        const double fit = a * std::sin(w * static_cast<double>(g)) + b * std::cos(w * static_cast<double>(g));
        error += (y[g] - fit) * (y[g] - fit);
        power += fit * fit;
    }
    return {std::hypot(a, b), 10.0 * std::log10(error / power)};
}

inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace tavrin::test
