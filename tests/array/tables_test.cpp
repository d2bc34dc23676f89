#include "array/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

#include "ArrayGeometry.h"
#include "dsp/Deemphasis.h"
#include "Fft.h"
#include "RigidSphere.h"
#include "SphericalHarmonics.h"

namespace {

using tavrin::hoabeams_buf;
using tavrin::se_buf;
constexpr std::size_t slices = 97, channels = 36, capsules = 84;
const float seCap = static_cast<float>(10.0 * std::log10(2.0));
constexpr double sliceFactor = 1.713342059;  // slice j lies at j c / sliceFactor Hz
constexpr std::size_t slice12kHz = 59;       // at 25 degC

std::complex<float> coefficient(std::size_t slice, std::size_t channel, std::size_t capsule)
{
    return hoabeams_buf[(slice * channels + channel) * capsules + capsule];
}

std::vector<unsigned char> readResource(const char* name)
{
    std::ifstream file(arraysim::resourcePath(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

float level(std::size_t slice, std::size_t channel) { return se_buf[slice * channels + channel]; }

// The processor's level limiting: rows whose level exceeds -4 dB are scaled by
// 10^(-0.15 v - 0.6), the exponent in single precision.
float limitingGain(float v)
{
    return v > -4.0f ? static_cast<float>(std::pow(10.0, static_cast<double>(-0.15f * v - 0.6f))) : 1.0f;
}

float littleEndianFloat(const unsigned char* bytes)
{
    const std::uint32_t bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                               std::uint32_t{bytes[3]} << 24;
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(ArrayTables, HaveTheSizesOfTheirLayouts)
{
    EXPECT_EQ(sizeof hoabeams_buf, 2346624u);
    EXPECT_EQ(std::size(hoabeams_buf), 97u * 36u * 84u);
    EXPECT_EQ(sizeof se_buf, 13968u);
}

// The embedded bytes are the generated files: (real, imaginary) float pairs, little-endian,
// element (j, c, q) at (j * 36 + c) * 84 + q; se_buf value (j, c) at j * 36 + c.
TEST(ArrayTables, EmbedTheResourceFilesInTheirIndexOrder)
{
    const auto hoa = readResource("hoabeams.bin");
    ASSERT_EQ(hoa.size(), sizeof hoabeams_buf);
    const std::size_t probes[][3] = {{0, 0, 0}, {1, 0, 0}, {1, 3, 17}, {48, 35, 83}, {96, 0, 0}, {96, 35, 83}};
    for (const auto& p : probes) {
        const std::size_t element = (p[0] * 36 + p[1]) * 84 + p[2];
        const auto value = coefficient(p[0], p[1], p[2]);
        EXPECT_EQ(value.real(), littleEndianFloat(&hoa[8 * element])) << element;
        EXPECT_EQ(value.imag(), littleEndianFloat(&hoa[8 * element + 4])) << element;
    }
    EXPECT_EQ(std::memcmp(hoa.data(), hoabeams_buf, hoa.size()), 0);
    const auto se = readResource("se.bin");
    ASSERT_EQ(se.size(), sizeof se_buf);
    EXPECT_EQ(se_buf[48 * 36 + 5], littleEndianFloat(&se[4 * (48 * 36 + 5)]));
    EXPECT_EQ(std::memcmp(se.data(), se_buf, se.size()), 0);
}

TEST(ArrayTables, ZeroHertzOmniIsTheRealMeanOfTheCapsules)
{
    for (std::size_t q = 0; q < capsules; ++q) {
        EXPECT_EQ(coefficient(0, 0, q).imag(), 0.0f) << q;
        EXPECT_NEAR(coefficient(0, 0, q).real(), 1.0 / 84.0, 1e-4) << q;
    }
}

TEST(ArrayTables, LevelTableStaysBelowItsCapAndIsFinite)
{
    for (std::size_t i = 0; i < std::size(se_buf); ++i) {
        EXPECT_TRUE(std::isfinite(se_buf[i])) << i;
        EXPECT_LE(se_buf[i], seCap) << i;
        EXPECT_GT(se_buf[i], -100.0f) << i;
    }
}

// The design limits the self-noise of every output channel to 20 dB above the ideal omni's
// (which is 1/84 per capsule): 84 x |row|^2 <= 100.
TEST(ArrayTables, NoChannelAmplifiesCapsuleNoiseMoreThan20dBAboveTheOmni)
{
    for (std::size_t j = 0; j < slices; ++j)
        for (std::size_t c = 0; c < channels; ++c) {
            double energy = 0.0;
            for (std::size_t q = 0; q < capsules; ++q) energy += std::norm(coefficient(j, c, q));
            EXPECT_LE(84.0 * energy, 100.0 * 1.001) << "slice " << j << " channel " << c;
        }
}

// The matrices as the processor's set-up transforms them before resampling the slice axis:
// divided by the chain's de-emphasis response (a 1 kHz shelf at the design rate that puts
// slice j at pi j / 97), limited by se_buf, and slice 0 rebuilt from the real part of slice 1.
std::vector<std::complex<float>> processorView()
{
    const tavrin::Deemphasis deemphasis(0.0f, 1000.0f, 0, false, 39191.863f, 0.0f);
    std::vector<std::complex<float>> view(std::size(hoabeams_buf));
    for (std::size_t j = 1; j < slices; ++j) {
        const auto h = std::complex<float>(deemphasis.response(std::polar(1.0, std::numbers::pi * j / 97.0)));
        const std::complex<float> inverse = std::conj(h) / std::norm(h);
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t q = 0; q < capsules; ++q)
                view[(j * channels + c) * capsules + q] = coefficient(j, c, q) * inverse * limitingGain(level(j, c));
    }
    for (std::size_t c = 1; c < channels; ++c)
        for (std::size_t q = 0; q < capsules; ++q) view[c * capsules + q] = view[(channels + c) * capsules + q].real();
    return view;
}

// The processor turns each element's slice axis into an impulse response by a 512-point
// inverse transform (slices 97..256 repeat slice 96), keeps lags -256..255 and tapers them
// from lag 256 on. The design is smooth across slices, so nearly all energy lies within
// +-64 lags, and next to none beyond +-128, where the taper would start to bite.
TEST(ArrayTables, ImpulseResponsesOfTheProcessorsMatricesAreCompact)
{
    const auto view = processorView();
    double worstBeyond64 = 0.0, worstBeyond128 = 0.0;
    std::vector<std::complex<double>> x(512);
    for (std::size_t e = 0; e < channels * capsules; ++e) {
        for (std::size_t k = 0; k <= 256; ++k) x[k] = view[std::min<std::size_t>(k, 96) * channels * capsules + e];
        for (std::size_t k = 1; k < 256; ++k) x[512 - k] = std::conj(x[k]);
        x[0] = x[0].real();
        x[256] = x[256].real();
        arraysim::fft(x, true);
        double total = 0.0, beyond64 = 0.0, beyond128 = 0.0;
        for (std::size_t n = 0; n < 512; ++n) {
            const int lag = n < 256 ? static_cast<int>(n) : static_cast<int>(n) - 512;
            total += std::norm(x[n]);
            if (std::abs(lag) > 64) beyond64 += std::norm(x[n]);
            if (std::abs(lag) > 128) beyond128 += std::norm(x[n]);
        }
        if (total == 0.0) continue;
        worstBeyond64 = std::max(worstBeyond64, beyond64 / total);
        worstBeyond128 = std::max(worstBeyond128, beyond128 / total);
    }
    EXPECT_LT(worstBeyond64, 0.02);
    EXPECT_LT(worstBeyond128, 0.0025);
}

// The first order always reaches the output directly, so the level limiting must never touch
// it: its levels stay clear of the -4 dB threshold in every slice the limiting reads.
TEST(ArrayTables, FirstOrderLevelsStayAtOrBelowMinus6dBAboveZeroHertz)
{
    for (std::size_t j = 1; j < slices; ++j)
        for (std::size_t c = 0; c < 4; ++c) EXPECT_LE(level(j, c), -6.0f) << "slice " << j << " channel " << c;
}

// From 100 Hz up to the last slice's frequency, at any air temperature the processor maps each
// frequency between two slices of the table; the limiting gains of both stay within 1 dB.
TEST(ArrayTables, LevelLimitingLeavesTheFirstOrderWithin1dBAtEveryTemperature)
{
    for (double celsius : {0.0, 25.0, 40.0}) {
        const double speed = 331.3 * std::sqrt(1.0 + celsius / 273.15);
        for (double hz = 100.0; hz <= 96.0 * speed / sliceFactor; hz += 37.0) {
            const double position = hz * sliceFactor / speed;
            const auto below = std::clamp<std::size_t>(static_cast<std::size_t>(position), 1, 96);
            for (std::size_t j : {below, std::min<std::size_t>(below + 1, 96)})
                for (std::size_t c = 0; c < 4; ++c)
                    EXPECT_NEAR(20.0 * std::log10(limitingGain(level(j, c))), 0.0, 1.0)
                        << celsius << " degC, " << hz << " Hz, channel " << c;
        }
    }
}

// Energies of encoding plane waves from near-uniform directions with one slice matrix, per
// channel, summed over the directions.
struct Encoding {
    std::vector<double> error = std::vector<double>(channels);      // |out - Y(v)|^2
    std::vector<double> reference = std::vector<double>(channels);  // Y(v)^2
    std::vector<double> output = std::vector<double>(channels);     // |out|^2

    double errorDb(std::size_t c) const { return 10.0 * std::log10(error[c] / reference[c]); }
    // Over the channels of one order.
    double orderDb(const std::vector<double>& energy, int order) const
    {
        double sum = 0.0, ref = 0.0;
        for (int c = order * order; c < (order + 1) * (order + 1); ++c) sum += energy[c], ref += reference[c];
        return 10.0 * std::log10(sum / ref);
    }
};

Encoding encode(const arraysim::ArrayGeometry& geometry, std::size_t slice, double ka,
                const std::vector<arraysim::Vec3>& directions)
{
    Encoding result;
    for (const auto& v : directions) {
        const auto p = arraysim::capsuleResponses(geometry, v, ka);
        const auto y = arraysim::sn3d(5, v);
        for (std::size_t c = 0; c < channels; ++c) {
            std::complex<double> out = 0.0;
            for (std::size_t q = 0; q < capsules; ++q) out += std::complex<double>(coefficient(slice, c, q)) * p[q];
            result.error[c] += std::norm(out - y[c]);
            result.reference[c] += y[c] * y[c];
            result.output[c] += std::norm(out);
        }
    }
    return result;
}

Encoding encodeSlice(const arraysim::ArrayGeometry& geometry, std::size_t slice,
                     const std::vector<arraysim::Vec3>& directions)
{
    return encode(geometry, slice, arraysim::sliceKa(static_cast<int>(slice), geometry.radiusM), directions);
}

// A unit plane wave from v must encode to Y(v) (SN3D, ACN). On the as-built array (the
// capsule tolerances the generator used), the measured error energy of every channel is what
// se_buf states.
TEST(ArrayTables, PlaneWavesOnTheAsBuiltArrayEncodeWithTheErrorThatTheLevelTableStates)
{
    const auto geometry = arraysim::ArrayGeometry::asBuilt();
    ASSERT_EQ(geometry.capsules.size(), capsules);
    const auto directions = arraysim::spiralDirections(300);
    for (std::size_t slice : {1u, 10u, 24u, 48u, 72u, 96u}) {
        const auto encoding = encodeSlice(geometry, slice, directions);
        for (std::size_t c = 0; c < channels; ++c) {
            const double measuredDb = std::min(encoding.errorDb(c), double(seCap));
            EXPECT_NEAR(measuredDb, se_buf[slice * 36 + c], 1.5) << "slice " << slice << " channel " << c;
        }
    }
}

// On the ideal array, between the regularised low end and the aliasing high end, the encoder
// reproduces every channel of order 5 almost exactly: signs, normalisation and phase convention
// all agree with the independent simulator.
TEST(ArrayTables, PlaneWavesOnTheIdealArrayEncodeAccuratelyInTheMidBand)
{
    const auto geometry = arraysim::ArrayGeometry::ideal();
    const auto directions = arraysim::spiralDirections(300);
    for (std::size_t slice : {32u, 40u}) {
        const auto encoding = encodeSlice(geometry, slice, directions);
        for (std::size_t c = 0; c < channels; ++c)
            EXPECT_LT(encoding.errorDb(c), -40.0) << "slice " << slice << " channel " << c;
    }
}

// The first slice from which every channel of the order stays at or below the limiting
// threshold up to 12 kHz: where the processor starts to trust the order.
std::size_t cutOnSlice(int order)
{
    std::size_t first = slice12kHz + 1;
    for (std::size_t j = slice12kHz; j >= 1; --j) {
        bool usable = true;
        for (int c = order * order; c < (order + 1) * (order + 1); ++c) usable = usable && level(j, c) <= -4.0f;
        if (!usable) break;
        first = j;
    }
    return first;
}

// On the ideal array every order is accurate from a little above its cut-on up to 12 kHz,
// the first order already at the lowest slice, and the aliasing of the top octave leaves the
// omni and the first order usable.
TEST(ArrayTables, PlaneWavesOnTheIdealArrayMeetEachOrdersAccuracyFromAboveItsCutOn)
{
    const auto geometry = arraysim::ArrayGeometry::ideal();
    const auto directions = arraysim::spiralDirections(300);
    std::vector<Encoding> encodings(slices);
    for (std::size_t j = 1; j < slices; ++j)
        if (j <= slice12kHz || j > 80) encodings[j] = encodeSlice(geometry, j, directions);

    EXPECT_LE(encodings[1].orderDb(encodings[1].error, 1), -30.0);
    for (int order = 0; order <= 5; ++order) {
        const auto first = static_cast<std::size_t>(std::ceil(1.3 * static_cast<double>(cutOnSlice(order))));
        ASSERT_LE(first, slice12kHz) << "order " << order;
        for (std::size_t j = first; j <= slice12kHz; ++j)
            EXPECT_LE(encodings[j].orderDb(encodings[j].error, order), -17.0) << "order " << order << " slice " << j;
    }
    for (int order = 0; order <= 1; ++order) {
        double error = 0.0, reference = 0.0;
        for (std::size_t j = 81; j < slices; ++j)
            for (int c = order * order; c < (order + 1) * (order + 1); ++c)
                error += encodings[j].error[c], reference += encodings[j].reference[c];
        EXPECT_LE(10.0 * std::log10(error / reference), -10.0) << "order " << order << ", 16.4 to 19.4 kHz";
    }
}

// Above the last slice (19.4 kHz at 25 degC) the processor reuses its matrix. Up to 20 kHz the
// omni and the first order, limited as the processor limits them, keep their level.
TEST(ArrayTables, AboveTheLastSliceTheFirstOrderKeepsItsLevelUpTo20kHz)
{
    const auto geometry = arraysim::ArrayGeometry::ideal();
    const auto directions = arraysim::spiralDirections(300);
    const double lastSliceHz = 96.0 * 331.3 * std::sqrt(1.0 + 25.0 / 273.15) / sliceFactor;
    for (int step = 0; step <= 4; ++step) {
        const double hz = lastSliceHz + (20000.0 - lastSliceHz) * step / 4.0;
        const double ka = arraysim::waveNumberTimesRadius(hz, geometry.radiusM, 25.0);
        const auto encoding = encode(geometry, 96, ka, directions);
        auto limited = encoding.output;
        for (std::size_t c = 0; c < 4; ++c) limited[c] *= std::pow(limitingGain(level(96, c)), 2.0f);
        for (int order = 0; order <= 1; ++order)
            EXPECT_NEAR(encoding.orderDb(limited, order), 0.0, 3.0) << hz << " Hz, order " << order;
    }
}

}  // namespace
