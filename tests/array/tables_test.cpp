#include "array/tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "ArrayGeometry.h"
#include "Fft.h"
#include "RigidSphere.h"
#include "SphericalHarmonics.h"

namespace {

using tavrin::hoabeams_buf;
using tavrin::se_buf;
constexpr std::size_t slices = 97, channels = 36, capsules = 84;
const float seCap = static_cast<float>(10.0 * std::log10(2.0));

std::complex<float> coefficient(std::size_t slice, std::size_t channel, std::size_t capsule)
{
    return hoabeams_buf[(slice * channels + channel) * capsules + capsule];
}

std::vector<unsigned char> readResource(const char* name)
{
    std::ifstream file(arraysim::resourcePath(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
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

// The processor turns each element's slice axis into an impulse response by a 512-point
// inverse transform (slices 97..256 repeat slice 96) and keeps lags -256..255; the design is
// smooth across slices, so nearly all energy lies within +-64 lags.
TEST(ArrayTables, ImpulseResponsesAlongTheSliceAxisAreCompact)
{
    double worst = 0.0;
    std::vector<std::complex<double>> x(512);
    for (std::size_t e = 0; e < channels * capsules; ++e) {
        for (std::size_t k = 0; k <= 256; ++k) x[k] = hoabeams_buf[std::min<std::size_t>(k, 96) * channels * capsules + e];
        for (std::size_t k = 1; k < 256; ++k) x[512 - k] = std::conj(x[k]);
        x[0] = x[0].real();
        x[256] = x[256].real();
        arraysim::fft(x, true);
        double total = 0.0, outside = 0.0;
        for (std::size_t n = 0; n < 512; ++n) {
            total += std::norm(x[n]);
            if (n >= 64 && n < 448) outside += std::norm(x[n]);
        }
        if (total > 0.0) worst = std::max(worst, outside / total);
    }
    EXPECT_LT(worst, 0.05);
}

// Per channel, the relative error energy of encoding plane waves from near-uniform directions.
std::vector<double> encodingError(const arraysim::ArrayGeometry& geometry, std::size_t slice,
                                  const std::vector<arraysim::Vec3>& directions)
{
    std::vector<double> error(channels), reference(channels);
    const double ka = arraysim::sliceKa(static_cast<int>(slice), geometry.radiusM);
    for (const auto& v : directions) {
        const auto p = arraysim::capsuleResponses(geometry, v, ka);
        const auto y = arraysim::sn3d(5, v);
        for (std::size_t c = 0; c < channels; ++c) {
            std::complex<double> out = 0.0;
            for (std::size_t q = 0; q < capsules; ++q) out += std::complex<double>(coefficient(slice, c, q)) * p[q];
            error[c] += std::norm(out - y[c]);
            reference[c] += y[c] * y[c];
        }
    }
    for (std::size_t c = 0; c < channels; ++c) error[c] /= reference[c];
    return error;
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
        const auto error = encodingError(geometry, slice, directions);
        for (std::size_t c = 0; c < channels; ++c) {
            const double measuredDb = std::min(10.0 * std::log10(error[c]), double(seCap));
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
    for (std::size_t slice : {24u, 32u}) {
        const auto error = encodingError(geometry, slice, directions);
        for (std::size_t c = 0; c < channels; ++c)
            EXPECT_LT(10.0 * std::log10(error[c]), -40.0) << "slice " << slice << " channel " << c;
    }
}

}  // namespace
