#pragma once
// Time-domain capsule signals of the simulated array. Every signal is one period of a
// periodic signal (length a power of two): the array's responses are applied by circular
// filtering in the frequency domain, so the result is the exact steady state of the periodic
// input, with no start-up transient. Output blocks are interleaved frames x capsules.

#include <cstdint>
#include <vector>

#include "ArrayGeometry.h"

namespace arraysim {

struct PlaneWave {
    Vec3 direction;              // towards the source, unit length
    std::vector<double> signal;  // pressure at the sphere centre (without the sphere)
};

// Capsule signals of the sum of the waves (all of the same power-of-two length).
std::vector<float> planeWaveSignals(const ArrayGeometry& geometry, const std::vector<PlaneWave>& waves,
                                    double sampleRate, double temperatureC);

// Diffuse noise: waveCount uncorrelated white-noise plane waves from near-uniform directions,
// with rmsAtCentre the total rms pressure at the sphere centre.
std::vector<float> diffuseNoiseSignals(const ArrayGeometry& geometry, int frames, double sampleRate,
                                       double temperatureC, double rmsAtCentre, std::uint64_t seed,
                                       int waveCount = 240);

// Capsule self-noise: independent Gaussian noise per capsule whose one-sided amplitude
// spectral density (full scale per sqrt(Hz)) follows curve (entry i at i * stepHz,
// interpolated on log-log axes from entry 1 on, extrapolated beyond the ends).
std::vector<float> selfNoiseSignals(int frames, int capsules, double sampleRate, const std::vector<double>& curve,
                                    double stepHz, std::uint64_t seed);

// The curve's density at a frequency, as the noise generator uses it.
double curveDensity(const std::vector<double>& curve, double stepHz, double frequencyHz);

}  // namespace arraysim
