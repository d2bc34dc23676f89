// Checks of the array simulator itself, against analytic limits and its own two domains.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "ArrayGeometry.h"
#include "Fft.h"
#include "RigidSphere.h"
#include "Signals.h"
#include "SphericalHarmonics.h"
#include "StreamHeader.h"
#include "array/metadata.h"

namespace {

using namespace arraysim;

TEST(ArraySimulator, RigidSphereMatchesItsLowFrequencyExpansion)
{
    // p = 1 + i (3/2) ka cos(gamma) + O(ka^2): the sphere raises the first-order term by 3/2.
    const double ka = 1e-3;
    for (double c : {-1.0, -0.3, 0.0, 0.5, 1.0}) {
        const auto p = rigidSpherePressure(ka, c);
        EXPECT_NEAR(p.real(), 1.0, 1e-5) << c;
        EXPECT_NEAR(p.imag(), 1.5 * ka * c, 1e-7) << c;
    }
    EXPECT_EQ(rigidSpherePressure(0.0, 0.3), std::complex<double>(1.0));
}

TEST(ArraySimulator, RigidSphereBuildsUpPressureFacingTheWaveAndShadowsBehind)
{
    // At high ka the facing point tends to twice the free-field pressure (reflection) and the
    // averaged magnitude behind the sphere falls well below 1.
    EXPECT_NEAR(std::abs(rigidSpherePressure(40.0, 1.0)), 2.0, 0.1);
    double behind = 0.0;
    for (int i = 0; i < 20; ++i) behind += std::abs(rigidSpherePressure(40.0, -0.5 - 0.025 * i)) / 20;
    EXPECT_LT(behind, 0.7);
}

TEST(ArraySimulator, GeometryHoldsEightyFourCapsulesOnTheDesignRadius)
{
    const auto ideal = ArrayGeometry::ideal();
    const auto built = ArrayGeometry::asBuilt();
    ASSERT_EQ(ideal.capsules.size(), 84u);
    ASSERT_EQ(built.capsules.size(), 84u);
    EXPECT_DOUBLE_EQ(ideal.radiusM, 0.033);
    for (std::size_t q = 0; q < 84; ++q) {
        const auto& a = ideal.capsules[q].direction;
        const auto& b = built.capsules[q].direction;
        EXPECT_NEAR(a[0] * a[0] + a[1] * a[1] + a[2] * a[2], 1.0, 1e-12);
        EXPECT_GT(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], std::cos(3.0 * std::numbers::pi / 180.0)) << q;
        EXPECT_NEAR(20 * std::log10(built.capsules[q].gain), 0.0, 2.5) << q;
    }
}

TEST(ArraySimulator, HarmonicsAreSn3dInAcnOrder)
{
    const Vec3 v{0.48, 0.6, 0.64};
    const auto y = sn3d(2, v);
    const double x = v[0], yy = v[1], z = v[2], r3 = std::sqrt(3.0);
    const double expected[9] = {1, yy, z, x, r3 * x * yy, r3 * yy * z, (3 * z * z - 1) / 2, r3 * x * z,
                                r3 / 2 * (x * x - yy * yy)};
    for (std::size_t c = 0; c < 9; ++c) EXPECT_NEAR(y[c], expected[c], 1e-12) << c;
}

// A periodic cosine on a bin frequency: each capsule's time signal is the cosine scaled and
// shifted by the frequency-domain response.
TEST(ArraySimulator, TimeDomainSignalsCarryTheFrequencyDomainResponses)
{
    const auto geometry = ArrayGeometry::asBuilt();
    const int frames = 256, bin = 37;
    const double rate = 48000.0, temperature = 20.0;
    const Vec3 source{0.0, -0.6, 0.8};
    PlaneWave wave{source, std::vector<double>(frames)};
    for (int t = 0; t < frames; ++t) wave.signal[static_cast<std::size_t>(t)] = std::cos(2 * std::numbers::pi * bin * t / frames);
    const auto block = planeWaveSignals(geometry, {wave}, rate, temperature);
    const auto h = capsuleResponses(geometry, source, waveNumberTimesRadius(bin * rate / frames, geometry.radiusM, temperature));
    for (std::size_t q : {0u, 17u, 50u, 83u})
        for (int t = 0; t < frames; t += 13) {
            const double expected = std::real(h[q] * std::polar(1.0, 2 * std::numbers::pi * bin * t / frames));
            EXPECT_NEAR(block[static_cast<std::size_t>(t) * 84 + q], expected, 1e-5) << q << " " << t;
        }
}

// Physics, not convention: the capsule facing the source hears a pulse before the sphere
// centre would (by about a / c = 5.8 samples at 48 kHz), the capsule behind it after.
TEST(ArraySimulator, CapsuleFacingTheSourceHearsAPulseFirst)
{
    const auto geometry = ArrayGeometry::ideal();
    const int frames = 1024;
    const double rate = 48000.0, centre = 512.0, width = 3.0;
    const Vec3 source = geometry.capsules[0].direction;
    PlaneWave wave{source, std::vector<double>(frames)};
    for (int t = 0; t < frames; ++t)
        wave.signal[static_cast<std::size_t>(t)] = std::exp(-0.5 * std::pow((t - centre) / width, 2));
    const auto block = planeWaveSignals(geometry, {wave}, rate, 25.0);
    auto arrival = [&](std::size_t q) {  // energy centroid in samples
        double weighted = 0.0, energy = 0.0;
        for (int t = 0; t < frames; ++t) {
            const double x = block[static_cast<std::size_t>(t) * 84 + q];
            weighted += t * x * x;
            energy += x * x;
        }
        return weighted / energy;
    };
    std::size_t back = 0;
    double lowest = 2.0;
    for (std::size_t q = 0; q < 84; ++q) {
        const auto& d = geometry.capsules[q].direction;
        if (const double c = d[0] * source[0] + d[1] * source[1] + d[2] * source[2]; c < lowest) {
            lowest = c;
            back = q;
        }
    }
    const double aheadSamples = geometry.radiusM / speedOfSound(25.0) * rate;
    EXPECT_NEAR(arrival(0), centre - aheadSamples, 1.5);
    EXPECT_GT(arrival(back), centre + 3.0);
}

// The simulated self-noise has the one-sided density of the product's noise curve.
TEST(ArraySimulator, SelfNoiseFollowsTheCapsuleNoiseCurve)
{
    const auto& info = tavrin::productRecord(2);
    const int frames = 4096, capsules = 8;
    const double rate = 48000.0;
    const std::uint64_t seed = 77;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    const auto noise = selfNoiseSignals(frames, capsules, rate, info.spectrumCurve, info.curveStepHz, seed);
    for (double centreHz : {750.0, 4000.0, 16500.0}) {
        // Average periodogram over a band of bins and all capsules against the curve.
        const int lo = static_cast<int>(centreHz * frames / rate) - 20, hi = lo + 40;
        double measured = 0.0, expected = 0.0;
        for (int q = 0; q < capsules; ++q) {
            std::vector<std::complex<double>> x(frames);
            for (int t = 0; t < frames; ++t) x[static_cast<std::size_t>(t)] = noise[static_cast<std::size_t>(t * capsules + q)];
            fft(x, false);
            for (int k = lo; k < hi; ++k) {
                measured += 2.0 * std::norm(x[static_cast<std::size_t>(k)]) / (rate * frames);  // one-sided PSD
                const double d = curveDensity(info.spectrumCurve, info.curveStepHz, k * rate / frames);
                expected += d * d;
            }
        }
        EXPECT_NEAR(measured / expected, 1.0, 0.1) << centreHz;
    }
}

// Reads word w the way the array's receivers do: the lowest bit of round(x * 2^23).
int readWord(const std::vector<float>& block, std::size_t frame, int channels, int w)
{
    int word = 0;
    for (int i = 0; i < 16; ++i) {
        const double x = block[frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(16 * w + i)];
        const auto code = static_cast<std::int64_t>(std::floor(x * lsbMultiplier + 0.5));
        word |= static_cast<int>(code & 1) << i;
    }
    return static_cast<std::int16_t>(word);
}

TEST(ArraySimulator, StreamHeaderCarriesMarkerAndTemperatureInEveryFrame)
{
    const auto geometry = ArrayGeometry::ideal();
    const auto block0 = diffuseNoiseSignals(geometry, 64, 48000.0, 25.0, 0.1, 5, 24);
    struct Case { double temperature; int word; };
    for (const auto& [temperature, word] : {Case{25.0, 6400}, Case{-1.0, -256}, Case{31.7, 8115}}) {
        auto block = block0;
        stampHeader(block, 84, headerWordsFor(temperature, 2, {1, 2, 3}));
        for (std::size_t frame = 0; frame < 64; frame += 9) {
            EXPECT_EQ(readWord(block, frame, 84, 0), 2);
            EXPECT_EQ(readWord(block, frame, 84, 1), word) << temperature;
            EXPECT_EQ(readWord(block, frame, 84, 4), 3);
        }
        for (std::size_t i = 0; i < block.size(); ++i) {
            EXPECT_NEAR(block[i], block0[i], 1.5 / lsbMultiplier) << i;  // rounding plus the last bit
            const double code = double(block[i]) * lsbMultiplier;
            EXPECT_EQ(code, std::floor(code)) << i;  // on the 24-bit grid, also channels 80..83
        }
    }
}

TEST(ArraySimulator, DiffuseNoiseHasTheCentrePowerAtLowFrequencies)
{
    // Below ka ~ 0.3 every capsule hears about the centre pressure: a low-passed diffuse field
    // gives each capsule about the requested power.
    const auto geometry = ArrayGeometry::ideal();
    const int frames = 2048;
    const double rate = 4000.0;  // ka < 0.4 up to the Nyquist frequency
    const std::uint64_t seed = 11;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    const auto block = diffuseNoiseSignals(geometry, frames, rate, 25.0, 0.5, seed, 60);
    double power = 0.0;
    for (float x : block) power += double(x) * x;
    EXPECT_NEAR(std::sqrt(power / static_cast<double>(block.size())), 0.5, 0.05);
}

}  // namespace
