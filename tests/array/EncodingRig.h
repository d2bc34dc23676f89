#pragma once
// Fixtures of the per-frame encoding tests: a processor between a spectral source and a spy,
// with an optional pool, and capsule spectra of plane waves on the simulated as-built array
// with capsule self-noise at the product's noise curve.

#include "array/RawZuroFilter.h"
#include "graph/AudioSource.h"
#include "graph/ParPool.h"
#include "graph/connect.h"
#include "support/SpyNode.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "ArrayGeometry.h"
#include "RigidSphere.h"
#include "SphericalHarmonics.h"

namespace tavrin::test {

// Split-complex spectra, channels x bins (all real parts, then all imaginary parts).
struct Spectra {
    Spectra(std::size_t channels, std::size_t bins) : channels(channels), bins(bins), values(2 * channels * bins) {}
    std::complex<float> at(std::size_t c, std::size_t k) const
    {
        return {values[c * bins + k], values[(channels + c) * bins + k]};
    }
    void set(std::size_t c, std::size_t k, std::complex<float> v)
    {
        values[c * bins + k] = v.real();
        values[(channels + c) * bins + k] = v.imag();
    }
    std::size_t channels, bins;
    std::vector<float> values;
};

struct EncodingRig {
    EncodingRig(double fs, int fftSize, int order, ParPool* pool = nullptr)
        : filter(order, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, pool, nullptr)
    {
        source.setFs(fs, nullptr);
        source.setFFTSize(fftSize, fftSize / 4, nullptr);
        connect(source, filter);
        connect(filter, spy);
        spy.terminal = true;
        source.prepare(nullptr);
    }
    [[nodiscard]] std::size_t bins() const { return source.bins(); }
    [[nodiscard]] std::size_t outputs() const { return static_cast<std::size_t>(filter.out.nch); }

    // Pushes one frame; the output stays readable in `spy.lastSpectrum` until the next.
    void push(const Spectra& x, int position)
    {
        std::copy(x.values.begin(), x.values.end(), source.buffer.begin());
        source.pushSpectrum(position);
    }
    [[nodiscard]] std::complex<float> output(std::size_t c, std::size_t k) const
    {
        const auto& s = spy.lastSpectrum;
        return {s.re[c * s.stride[0] + k], s.im[c * s.stride[0] + k]};
    }
    // W[k] x[k] of the installed matrices, in double precision.
    [[nodiscard]] std::vector<std::complex<double>> directEncoding(const Spectra& x, std::size_t k) const
    {
        const auto& w = filter.encoderView;
        std::vector<std::complex<double>> y(w.dim[1]);
        for (std::size_t m = 0; m < w.dim[1]; ++m)
            for (std::size_t q = 0; q < w.dim[2]; ++q)
                y[m] += std::complex<double>(w.re[w.offset(k, m, q)], w.im[w.offset(k, m, q)]) *
                        std::complex<double>(x.at(q, k));
        return y;
    }

    AudioSource source;
    RawZuroFilter filter;
    SpyNode spy;
};

// Capsule spectra of plane waves on the as-built array at 25 °C, in the frame convention
// (2 x DFT): per frame each wave gets a fresh complex Gaussian amplitude per bin (a white
// signal of `rms` at the sphere centre), and every capsule its own self-noise at the product's
// curve. Responses are computed once.
class PlaneWaveSource {
public:
    PlaneWaveSource(double fs, int fftSize, std::vector<arraysim::Vec3> directions, double rms, std::uint64_t seed,
                    bool selfNoise = true)
        : fs(fs), fftSize(fftSize), directions(std::move(directions)), rms(rms), random(seed)
    {
        const auto geometry = arraysim::ArrayGeometry::asBuilt();
        const std::size_t bins = static_cast<std::size_t>(fftSize / 2 + 1);
        capsules = geometry.capsules.size();
        responses.resize(this->directions.size());
        for (std::size_t w = 0; w < this->directions.size(); ++w)
            for (std::size_t k = 0; k < bins; ++k) {
                const double ka = arraysim::waveNumberTimesRadius(k * fs / fftSize, geometry.radiusM, 25.0);
                responses[w].push_back(arraysim::capsuleResponses(geometry, this->directions[w], ka));
            }
        const ProductInfo& product = ArrayTableSet::builtIn()->record(2);
        for (std::size_t k = 0; k < bins; ++k)
            noiseRms.push_back(selfNoise ? curveAt(product, k * fs / fftSize) * std::sqrt(2.0 * fftSize * fs) : 0.0);
    }

    // The next frame; `amplitudes` receives each wave's amplitude per bin ([wave][bin]).
    Spectra next(std::vector<std::vector<std::complex<double>>>& amplitudes)
    {
        const std::size_t bins = static_cast<std::size_t>(fftSize / 2 + 1);
        Spectra x(capsules, bins);
        amplitudes.assign(directions.size(), std::vector<std::complex<double>>(bins));
        const double perBin = rms * 2.0 * std::sqrt(double(fftSize)) / std::sqrt(2.0);
        for (std::size_t k = 0; k < bins; ++k) {
            std::vector<std::complex<double>> p(capsules);
            for (std::size_t w = 0; w < directions.size(); ++w) {
                const std::complex<double> s(perBin * gauss(random), perBin * gauss(random));
                amplitudes[w][k] = s;
                for (std::size_t q = 0; q < capsules; ++q) p[q] += s * responses[w][k][q];
            }
            const double n = noiseRms[k] / std::sqrt(2.0);
            for (std::size_t q = 0; q < capsules; ++q)
                x.set(q, k, std::complex<float>(p[q] + std::complex<double>(n * gauss(random), n * gauss(random))));
        }
        return x;
    }

private:
    // The noise curve on log-log axes, as the noise model reads it.
    static double curveAt(const ProductInfo& product, double hz)
    {
        const auto& c = product.spectrumCurve;
        const double pos = std::max(hz, 1.0) / product.curveStepHz;
        const auto i = std::clamp<std::size_t>(static_cast<std::size_t>(pos), 1, c.size() - 2);
        const double t = (std::log(pos) - std::log(double(i))) / (std::log(double(i + 1)) - std::log(double(i)));
        return std::exp(std::log(c[i]) + (std::log(c[i + 1]) - std::log(c[i])) * t);
    }

    double fs;
    int fftSize;
    std::vector<arraysim::Vec3> directions;
    double rms;
    std::mt19937_64 random;
    std::normal_distribution<double> gauss;
    std::size_t capsules = 0;
    std::vector<std::vector<std::vector<std::complex<double>>>> responses;  // [wave][bin][capsule]
    std::vector<double> noiseRms;
};

}  // namespace tavrin::test
