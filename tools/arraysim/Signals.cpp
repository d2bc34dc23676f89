/*
 * Simulates array capsule signals in the frequency domain. Each plane wave's signal is
 * transformed, and each bin is multiplied by the rigid-sphere capsule responses at that bin's ka
 * and summed into one half spectrum per capsule. interleave then rebuilds conjugate-symmetric full
 * spectra and transforms them back into interleaved frames. Diffuse noise and self-noise are built
 * from Gaussian white noise drawn in order from one generator seeded per call, so a seed
 * reproduces its output exactly.
 */
#include "Signals.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>

#include "Fft.h"
#include "RigidSphere.h"
#include "SphericalHarmonics.h"

namespace arraysim {
namespace {

using Spectrum = std::vector<std::complex<double>>;

// Copies the real samples into a complex buffer and transforms it in place. interleave passes true
// to go back to samples, so false here is the forward direction.
Spectrum spectrumOf(const std::vector<double>& signal)
{
    Spectrum s(signal.begin(), signal.end());
    fft(s, false);
    return s;
}

// Capsule spectra (bins 0..N/2 per capsule) of one wave, added into spectra.
void addWave(const ArrayGeometry& geometry, const PlaneWave& wave, double sampleRate, double temperatureC,
             std::vector<Spectrum>& spectra)
{
    // Bin k lies at k fs / n Hz. For example, n = 65536 at 48000 Hz puts bin 1 at about 0.73 Hz.
    // Only bins 0..n/2 are kept; interleave rebuilds the rest by symmetry.
    const std::size_t n = wave.signal.size();
    const Spectrum s = spectrumOf(wave.signal);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        const double hz = static_cast<double>(k) * sampleRate / static_cast<double>(n);
        // At bin 0 the ka is 0, so the response reduces to the capsule gain with no phase. The
        // responses are recomputed for every bin, which is where most of the work goes.
        const auto h = capsuleResponses(geometry, wave.direction, waveNumberTimesRadius(hz, geometry.radiusM, temperatureC));
        // spectra must already hold one zeroed half spectrum of n/2 + 1 bins per capsule.
        // planeWaveSignals sets this up, so each wave adds on top of the waves before it.
        for (std::size_t q = 0; q < h.size(); ++q) spectra[q][k] += h[q] * s[k];
    }
}

// Real signals from half spectra: bins 0 and N/2 contribute their real parts.
std::vector<float> interleave(std::vector<Spectrum>& halfSpectra, std::size_t frames)
{
    const std::size_t channels = halfSpectra.size();
    std::vector<float> out(frames * channels);
    // Reused for every channel. Each bin is rewritten on every pass, so nothing carries over from
    // one capsule to the next.
    Spectrum full(frames);
    for (std::size_t q = 0; q < channels; ++q) {
        const auto& half = halfSpectra[q];
        // Bins 0 and N/2 are their own mirror images, so they are forced real. The other bins get
        // conjugate mirrors so that the inverse transform is real up to rounding, and its
        // imaginary part is dropped below.
        full[0] = half[0].real();
        full[frames / 2] = half[frames / 2].real();
        for (std::size_t k = 1; k < frames / 2; ++k) {
            full[k] = half[k];
            full[frames - k] = std::conj(half[k]);
        }
        fft(full, true);
        for (std::size_t t = 0; t < frames; ++t) out[t * channels + q] = static_cast<float>(full[t].real());
    }
    return out;
}

std::vector<double> gaussianNoise(std::size_t frames, std::mt19937_64& rng)
{
    // A default normal distribution has mean 0 and standard deviation 1. Each call continues the
    // same generator, so successive calls give different but reproducible sequences.
    std::normal_distribution<double> normal;
    std::vector<double> x(frames);
    for (auto& v : x) v = normal(rng);
    return x;
}

}  // namespace

std::vector<float> planeWaveSignals(const ArrayGeometry& geometry, const std::vector<PlaneWave>& waves,
                                    double sampleRate, double temperatureC)
{
    // No waves gives an empty block, whatever the capsule count.
    if (waves.empty()) return {};
    // The first wave sets the length for all of them. A mismatch throws before any work is done.
    const std::size_t frames = waves.front().signal.size();
    for (const auto& wave : waves)
        if (wave.signal.size() != frames) throw std::invalid_argument("plane waves of different lengths");
    std::vector<Spectrum> spectra(geometry.capsules.size(), Spectrum(frames / 2 + 1));
    for (const auto& wave : waves) addWave(geometry, wave, sampleRate, temperatureC, spectra);
    return interleave(spectra, frames);
}

std::vector<float> diffuseNoiseSignals(const ArrayGeometry& geometry, int frames, double sampleRate,
                                       double temperatureC, double rmsAtCentre, std::uint64_t seed, int waveCount)
{
    std::mt19937_64 rng(seed);
    std::vector<PlaneWave> waves;
    // Uncorrelated waves add in power, so waveCount waves at rmsAtCentre / sqrt(waveCount) each
    // sum to rmsAtCentre. For example, 240 waves for a total of 0.05 carry about 0.00323 each.
    const double scale = rmsAtCentre / std::sqrt(static_cast<double>(waveCount));
    for (const auto& direction : spiralDirections(waveCount)) {
        auto signal = gaussianNoise(static_cast<std::size_t>(frames), rng);
        for (auto& v : signal) v *= scale;
        waves.push_back({direction, std::move(signal)});
    }
    return planeWaveSignals(geometry, waves, sampleRate, temperatureC);
}

double curveDensity(const std::vector<double>& curve, double stepHz, double frequencyHz)
{
    // pos is the frequency in curve entries; anything below 1 Hz is treated as 1 Hz. The clamp
    // keeps the pair [at, at + 1] inside the curve and never uses entry 0. This needs at least
    // three entries, all positive for the logarithms.
    const double pos = std::max(frequencyHz, 1.0) / stepHz;
    const double i = std::clamp(std::floor(pos), 1.0, static_cast<double>(curve.size()) - 2.0);
    const auto at = static_cast<std::size_t>(i);
    // The fraction is taken on a log-frequency axis and may fall outside 0..1, which extends the
    // end segments. For example, step 10 and 155 Hz give pos 15.5 and f = ln(15.5/15) / ln(16/15)
    // ≈ 0.51. Step 10 and 5 Hz give i = 1 and f = -1.
    const double f = (std::log(pos) - std::log(i)) / (std::log(i + 1.0) - std::log(i));
    return std::exp(std::log(curve[at]) + f * (std::log(curve[at + 1]) - std::log(curve[at])));
}

std::vector<float> selfNoiseSignals(int frames, int capsules, double sampleRate, const std::vector<double>& curve,
                                    double stepHz, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const auto n = static_cast<std::size_t>(frames);
    std::vector<Spectrum> spectra;
    for (int q = 0; q < capsules; ++q) {
        // Unit-variance white noise has the one-sided density sqrt(2 / fs); shape it to the curve.
        Spectrum s = spectrumOf(gaussianNoise(n, rng));
        s.resize(n / 2 + 1);
        for (std::size_t k = 0; k <= n / 2; ++k) {
            const double hz = static_cast<double>(k) * sampleRate / static_cast<double>(n);
            // Bin 0 is zeroed so the self-noise carries no DC offset.
            s[k] *= k == 0 ? 0.0 : curveDensity(curve, stepHz, hz) * std::sqrt(sampleRate / 2.0);
        }
        spectra.push_back(std::move(s));
    }
    return interleave(spectra, n);
}

}  // namespace arraysim
