#pragma once
// How far a signal is from a pure sinusoid of known frequency: the best-fit gain and delay
// (phase) are removed by least squares, the rest is the error.

#include <cmath>
#include <cstddef>
#include <vector>

namespace tavrin::test {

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

// Residual of y[from …] against the best-fit a·sin(w·g) + b·cos(w·g), in dB of the fit's power.
inline double sineResidualDb(const std::vector<float>& y, double w, std::size_t from)
{
    return fitSine(y, w, from).residualDb;
}

}  // namespace tavrin::test
