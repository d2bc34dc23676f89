#pragma once
// Independent double-precision references for the real FFT: a naive DFT and its inverse,
// written from the defining sums, with the spectral-frame scaling (forward = 2 × DFT,
// inverse = N × inverse DFT of the Hermitian extension).

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tavrin::test {

// Bins 0 … N/2 of 2 × DFT(x), N = x.size().
inline std::vector<std::complex<double>> referenceForward(const std::vector<double>& x)
{
    const std::size_t n = x.size();
    std::vector<std::complex<double>> y(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            // k·t reduced mod N keeps the angle small and exact.
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
            sum += x[t] * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        y[k] = 2.0 * sum;
    }
    return y;
}

// z[t] = Re Y[0] + (−1)^t·Re Y[N/2] + 2·Σ_{k=1}^{N/2−1} (Re Y[k]·cos − Im Y[k]·sin)(2π·k·t/N).
inline std::vector<double> referenceInverse(const std::vector<std::complex<double>>& y, std::size_t n)
{
    std::vector<double> z(n);
    for (std::size_t t = 0; t < n; ++t) {
        double sum = y[0].real() + ((t % 2 == 0) ? 1.0 : -1.0) * y[n / 2].real();
        for (std::size_t k = 1; k < n / 2; ++k) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
            sum += 2.0 * (y[k].real() * std::cos(angle) - y[k].imag() * std::sin(angle));
        }
        z[t] = sum;
    }
    return z;
}

}  // namespace tavrin::test
