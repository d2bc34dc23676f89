// The input both encoding benchmarks feed the array processor: one frame of capsule spectra
// from a diffuse field on the simulated as-built array, at the FFT size and hop the chains use
// with 4 ms blocks.
#pragma once

#include "dsp/OverlapAddInHann.h"

#include "ArrayGeometry.h"
#include "RigidSphere.h"
#include "SphericalHarmonics.h"

#include <complex>
#include <random>
#include <vector>

namespace bench {

inline int hopOf(double fs) { return static_cast<int>(fs * 0.004); }
inline int chainFftSize(double fs) { return tavrin::OverlapAddInHann::fftLength(hopOf(fs), fs, 0.003f); }

// 24 uncorrelated plane waves from spread directions plus capsule noise (split complex,
// capsules x bins).
inline std::vector<float> diffuseCapsuleSpectra(double fs)
{
    const int size = chainFftSize(fs);
    const std::size_t bins = static_cast<std::size_t>(size / 2 + 1), q = 84;
    const auto geometry = arraysim::ArrayGeometry::asBuilt();
    const auto directions = arraysim::spiralDirections(24);
    std::mt19937_64 random(2024);
    std::normal_distribution<double> gauss;
    std::vector<float> x(2 * q * bins);
    for (std::size_t k = 0; k < bins; ++k) {
        std::vector<std::complex<double>> p(q);
        const double ka = arraysim::waveNumberTimesRadius(k * fs / size, geometry.radiusM, 25.0);
        for (const auto& v : directions) {
            const std::complex<double> s(gauss(random), gauss(random));
            const auto r = arraysim::capsuleResponses(geometry, v, ka);
            for (std::size_t c = 0; c < q; ++c) p[c] += s * r[c];
        }
        for (std::size_t c = 0; c < q; ++c) {
            x[c * bins + k] = static_cast<float>(p[c].real() + 1e-3 * gauss(random));
            x[(q + c) * bins + k] = static_cast<float>(p[c].imag() + 1e-3 * gauss(random));
        }
    }
    return x;
}

}  // namespace bench
