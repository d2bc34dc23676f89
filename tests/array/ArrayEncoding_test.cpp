// End to end: the prepared per-bin matrices applied to the simulated capsule spectra of the
// as-built array (an independent rigid-sphere model with the capsule tolerances the level table
// was measured with) encode plane waves to S Y(v), with the per-channel error the level table
// predicts and, in channels 0 to 3, the level its limiting promises. Expectations come from the
// tables themselves, so they hold for any table design with these meanings.

#include "array/SliceGrid.h"
#include "array/SliceMatrices.h"
#include "ProcessorRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <vector>

#include "ArrayGeometry.h"
#include "RigidSphere.h"
#include "SphericalHarmonics.h"

namespace {

using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;
constexpr std::size_t channels = 36, capsules = 84;

double levelAt(std::size_t slice, std::size_t channel) { return tavrin::se_buf[slice * 36 + channel]; }

// The de-emphasis the preparation divides by, written out, at slice position s (angle pi s / 97).
Complex deemphasisAtSlice(double s)
{
    const double zero = std::exp(-2.0 * pi * 1000.0 / 39191.863);
    auto shape = [&](Complex z) { return (z - zero) / (z - 1.0); };
    return shape(std::polar(1.0, pi * s / 97.0)) / std::abs(shape(-1.0));
}

struct ChannelStats {
    double error = 0.0, reference = 0.0, level = 0.0;
};

// Per channel: error and output energy of the encoded waves (de-emphasis undone), and the
// energy of S Y(v), over the directions.
std::vector<ChannelStats> encodeWaves(const tavrin::RawZuroFilter& filter, std::size_t bin, double frequencyHz,
                                      double slicePosition, double celsius, const arraysim::ArrayGeometry& geometry,
                                      const std::vector<arraysim::Vec3>& directions)
{
    const auto& w = filter.encoderView;
    std::vector<ChannelStats> stats(channels);
    const Complex h = deemphasisAtSlice(slicePosition);
    const double ka = arraysim::waveNumberTimesRadius(frequencyHz, geometry.radiusM, celsius);
    for (const auto& v : directions) {
        const auto p = arraysim::capsuleResponses(geometry, v, ka);
        const auto y = arraysim::sn3d(5, v);
        for (std::size_t m = 0; m < channels; ++m) {
            Complex out = 0.0;
            for (std::size_t q = 0; q < capsules; ++q)
                out += Complex(w.re[w.offset(bin, m, q)], w.im[w.offset(bin, m, q)]) * p[q];
            out *= h;
            stats[m].error += std::norm(out - y[m]);
            stats[m].reference += y[m] * y[m];
            stats[m].level += std::norm(out);
        }
    }
    return stats;
}

// The level table between slices, linear in dB.
double interpolatedLevel(double s, std::size_t channel)
{
    const auto lo = static_cast<std::size_t>(std::floor(s));
    const std::size_t hi = std::min<std::size_t>(lo + 1, 96);
    const double f = s - double(lo);
    return (1.0 - f) * levelAt(lo, channel) + f * levelAt(hi, channel);
}

// The error the interpolation along frequency may add on its own: the six-tap weights sum to 1
// only within 3.4e-4, a gain error of up to -69 dB in energy.
double withInterpolationFloor(double levelDb)
{
    return 10.0 * std::log10(std::pow(10.0, levelDb / 10.0) + 3.4e-4 * 3.4e-4);
}

// True when no slice near s (the reach of the half-slice interpolation) is level-limited.
bool unlimitedAround(double s, std::size_t channel)
{
    const int centre = static_cast<int>(std::floor(s));
    for (int j = std::max(0, centre - 3); j <= std::min(96, centre + 4); ++j)
        if (levelAt(static_cast<std::size_t>(j), channel) > tavrin::levelLimitThresholdDb) return false;
    return true;
}

const double seCap = 10.0 * std::log10(2.0);

void checkEncoding(double celsius, int binStride)
{
    const double fs = 48000.0;
    const int fftSize = 1024;
    tavrin::test::ProcessorRig rig(fs, fftSize, 5);
    if (celsius != 25.0) rig.filter.setTemperature(celsius);
    const auto geometry = arraysim::ArrayGeometry::asBuilt();
    ASSERT_EQ(geometry.capsules.size(), capsules);
    const auto directions = arraysim::spiralDirections(200);
    const double c = tavrin::speedOfSound(celsius);
    double worstError = 0.0, worstLevel = 0.0;
    int checkedError = 0, checkedLevel = 0;
    for (int k = 1; k < rig.filter.usedBins; k += binStride) {
        const double f = k * fs / fftSize;
        const double s = f * tavrin::sliceWavelengthMetres / c;
        if (s < 1.0 || s > 95.0) continue;
        const auto stats = encodeWaves(rig.filter, static_cast<std::size_t>(k), f, s, celsius, geometry, directions);
        for (std::size_t m = 0; m < channels; ++m) {
            const double predicted = interpolatedLevel(s, m);
            if (unlimitedAround(s, m)) {
                const double measured = std::min(10.0 * std::log10(stats[m].error / stats[m].reference), seCap);
                const double deviation = measured < predicted ? predicted - measured
                                                              : std::max(0.0, measured - withInterpolationFloor(predicted));
                EXPECT_LE(deviation, 1.5) << celsius << " °C, bin " << k << " (slice " << s << "), channel " << m
                                          << ": measured " << measured << " dB, table " << predicted << " dB";
                worstError = std::max(worstError, deviation);
                ++checkedError;
            }
            if (m < 4) {
                // Limiting scales the channel by its gain; its own error may move the level by up
                // to a factor 1 +- sqrt(error energy).
                const double nearest = levelAt(static_cast<std::size_t>(std::lround(s)), m);
                const double gainDb = 20.0 * std::log10(tavrin::levelLimitGain(static_cast<float>(nearest)));
                const double spread = 20.0 * std::log10(1.0 + std::sqrt(std::pow(10.0, std::max(predicted, nearest) / 10.0)));
                const double levelDb = 10.0 * std::log10(stats[m].level / stats[m].reference);
                EXPECT_NEAR(levelDb, gainDb, spread + 0.5) << celsius << " °C, bin " << k << ", channel " << m;
                worstLevel = std::max(worstLevel, std::abs(levelDb - gainDb) - spread);
                ++checkedLevel;
            }
        }
    }
    EXPECT_GT(checkedError, 1000 / binStride);
    std::printf("%g °C: %d channel-bins within %.2f dB of the level table; channels 0-3 at %d bins within %.2f dB "
                "beyond their error spread\n",
                celsius, checkedError, worstError, checkedLevel, worstLevel);
}

TEST(ArrayEncoding, PlaneWavesEncodeWithTheErrorTheLevelTablePredictsAt25Degrees) { checkEncoding(25.0, 2); }

// At other temperatures the bins move along the tables with the speed of sound: the simulated
// array at that temperature is encoded just as well.
TEST(ArrayEncoding, PlaneWavesEncodeWithThePredictedErrorAt0And40Degrees)
{
    checkEncoding(0.0, 7);
    checkEncoding(40.0, 7);
}

}  // namespace
