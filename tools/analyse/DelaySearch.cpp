/*
 * Finds the lag at which a signal best matches a reference. Both are zero-padded and transformed,
 * one spectrum is multiplied by the conjugate of the other, and the product is transformed back to
 * get the cross-correlation at every lag. The lag with the largest magnitude is kept, and its
 * correlation is normalised by both energies.
 */
#include "DelaySearch.h"

#include "Fft.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace tavrin::analyse {

Delay findDelay(const std::vector<float>& reference, const std::vector<float>& signal, long maxLag)
{
    const std::size_t length = std::min(reference.size(), signal.size());
    if (length == 0 || maxLag < 0) return {};
    // For a length of 20000 frames the size is 65536, the first power of two of at least 40000.
    std::size_t size = 1;
    while (size < 2 * length) size *= 2;  // no wrap-around within the searched lags
    std::vector<std::complex<double>> a(size), b(size);
    double energyA = 0.0, energyB = 0.0;
    for (std::size_t t = 0; t < length; ++t) {
        a[t] = reference[t];
        b[t] = signal[t];
        energyA += reference[t] * static_cast<double>(reference[t]);
        energyB += signal[t] * static_cast<double>(signal[t]);
    }
    arraysim::fft(a, false);
    arraysim::fft(b, false);
    // Conjugating the reference's spectrum turns the product into a cross-correlation rather than
    // a convolution.
    for (std::size_t k = 0; k < size; ++k) b[k] *= std::conj(a[k]);
    arraysim::fft(b, true);  // b[lag] = sum_t signal[t + lag] reference[t]

    Delay best;
    double peak = -1.0;
    // The lags searched stop at length - 1, because no lag beyond it overlaps.
    const long last = std::min<long>(maxLag, static_cast<long>(length) - 1);
    for (long lag = 0; lag <= last; ++lag) {
        const double value = b[static_cast<std::size_t>(lag)].real();
        // The comparison is strict, so on a tie the smallest lag wins.
        if (std::abs(value) > peak) {
            peak = std::abs(value);
            best.frames = lag;
            best.correlation = value;
        }
    }
    const double norm = std::sqrt(energyA * energyB);
    // If either input has zero energy, the correlation is reported as 0.
    best.correlation = norm > 0.0 ? best.correlation / norm : 0.0;
    return best;
}

}  // namespace tavrin::analyse
