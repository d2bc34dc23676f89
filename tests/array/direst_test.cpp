// Direction estimation against plane waves built from independently computed spherical
// harmonics: single waves are found where they are, two waves are told apart, and inputs the
// estimator cannot use give no direction.

#include "array/direst.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "SphericalHarmonics.h"

namespace {

using Complex = std::complex<double>;
using arraysim::Vec3;

// A plane wave as the tests feed it to Field: its arrival direction and a complex amplitude that
// scales every harmonic of that direction.
struct Wave {
    Vec3 direction;
    Complex amplitude;
};

// What direst returned, copied out in its own order. Weights and directions share an index, and
// both stay empty when direst reports no direction.
struct Found {
    std::vector<float> weights;
    std::vector<Vec3> directions;
};

// The ambisonic vector of a sum of plane waves, split complex.
struct Field {
    // Sizes both parts to (order + 1)^2 channels in ACN order, so order 1 gives 4 and order 5
    // gives 36. Each wave then adds its amplitude times its real SN3D harmonics, the real part
    // into re and the imaginary part into im, on top of the zeros the vectors start with.
    Field(int order, const std::vector<Wave>& waves) : re((order + 1) * (order + 1)), im(re.size())
    {
        for (const auto& wave : waves) {
            const auto y = arraysim::sn3d(order, wave.direction);
            for (std::size_t i = 0; i < re.size(); ++i) {
                re[i] += static_cast<float>(wave.amplitude.real() * y[i]);
                im[i] += static_cast<float>(wave.amplitude.imag() * y[i]);
            }
        }
    }
    // Runs direst on the field with unit stride and 0 as its second argument. A returned count of
    // zero or less leaves both lists empty, because the copy loop does not run.
    [[nodiscard]] Found estimate() const
    {
        tavrin::DirectionWeights w;
        tavrin::DirectionVectors u;
        const auto count = tavrin::direst({re.data(), im.data(), {re.size()}, {1}}, 0.0f, w, u);
        Found found;
        for (std::int32_t d = 0; d < count; ++d) {
            found.weights.push_back(w(d));
            found.directions.push_back({u(d, 0), u(d, 1), u(d, 2)});
        }
        return found;
    }
    std::vector<float> re, im;
};

// Divides the dot product by both lengths, so directions that are not unit vectors compare by
// angle alone. The clamp keeps acos defined when rounding pushes the cosine just past ±1.
double angleDeg(const Vec3& a, const Vec3& b)
{
    const double c = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    return std::acos(std::clamp(c / (la * lb), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

// Azimuth turns from +x towards +y and elevation rises towards +z. For example, (180, 45) gives
// about (-0.707, 0, 0.707).
Vec3 fromAngles(double azimuthDeg, double elevationDeg)
{
    const double az = azimuthDeg * std::numbers::pi / 180.0, el = elevationDeg * std::numbers::pi / 180.0;
    return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

// Directions to test: a spiral over the sphere, the poles and the azimuth seam at +-pi.
std::vector<Vec3> testDirections()
{
    // Adds eight directions to the 64 from the spiral, 72 in all: both poles, the -x axis with
    // neighbours 1e-7 to either side of the azimuth seam, two more seam directions off the
    // equator, and +x.
    auto directions = arraysim::spiralDirections(64);
    for (const Vec3& v : {Vec3{0, 0, 1}, Vec3{0, 0, -1}, Vec3{-1, 0, 0}, Vec3{-1, 1e-7, 0}, Vec3{-1, -1e-7, 0},
                          fromAngles(180.0, 45.0), fromAngles(-179.99, -60.0), Vec3{1, 0, 0}})
        directions.push_back(v);
    return directions;
}

// Every order from 1 to 5, every test direction and three amplitudes, one as small as 2e-3, so
// that a pass cannot depend on the overall level. Only directions carrying more than 5% of the
// summed weight must lie within 0.5 degrees.
TEST(DirectionEstimation, FindsSingleWavesWithinHalfADegreeWhereverTheyComeFromAtEveryOrder)
{
    const std::vector<Complex> amplitudes{{1.0, 0.0}, std::polar(0.3, 0.7), std::polar(2e-3, -2.5)};
    for (int order = 1; order <= 5; ++order) {
        double worst = 0.0;
        for (const Vec3& v : testDirections())
            for (const Complex a : amplitudes) {
                const Found found = Field(order, {{v, a}}).estimate();
                ASSERT_FALSE(found.directions.empty()) << "order " << order;
                EXPECT_LE(found.directions.size(), 16u);
                double total = 0.0;
                for (float w : found.weights) total += w;
                for (std::size_t d = 0; d < found.directions.size(); ++d) {
                    // For example, with weights summing to 1.0, a direction of weight 0.04 is
                    // skipped and one of 0.06 is checked.
                    if (found.weights[d] <= 0.05 * total) continue;  // far segments may point anywhere
                    const double error = angleDeg(found.directions[d], v);
                    worst = std::max(worst, error);
                    EXPECT_LE(error, 0.5) << "order " << order << ", direction " << v[0] << " " << v[1] << " "
                                          << v[2] << ", amplitude " << a;
                }
            }
        std::printf("order %d: worst single-wave error %.4f deg\n", order, worst);
    }
}

// Both waves sit at 10 degrees elevation and differ only in azimuth, with unequal amplitudes and
// phases so that neither cancels the other.
TEST(DirectionEstimation, TellsApartTwoWavesTenDegreesOrMoreApart)
{
    struct Case {
        int order;
        double separationDeg;
        double toleranceDeg;
    };
    // First order explains the two waves exactly; at order 5 each segment sees both through its
    // window, which bends its pair of directions a little.
    for (const Case c : {Case{1, 10.0, 0.5}, Case{1, 40.0, 0.5}, Case{1, 150.0, 0.5}, Case{5, 10.0, 3.0},
                         Case{5, 60.0, 3.0}}) {
        const Vec3 u1 = fromAngles(20.0, 10.0);
        const Vec3 u2 = fromAngles(20.0 + c.separationDeg, 10.0);
        const Found found = Field(c.order, {{u1, {1.0, 0.0}}, {u2, std::polar(0.8, 1.3)}}).estimate();
        double total = 0.0;
        for (float w : found.weights) total += w;
        double nearest1 = 180.0, nearest2 = 180.0;
        for (std::size_t d = 0; d < found.directions.size(); ++d) {
            if (found.weights[d] <= 0.05 * total) continue;
            const double e1 = angleDeg(found.directions[d], u1), e2 = angleDeg(found.directions[d], u2);
            nearest1 = std::min(nearest1, e1);
            nearest2 = std::min(nearest2, e2);
            // At first order every significant direction must be near one of the two waves. At
            // fifth order only the nearest direction to each wave is held to the tolerance.
            if (c.order == 1) {
                EXPECT_LE(std::min(e1, e2), c.toleranceDeg) << "order 1, " << c.separationDeg << " deg";
            }
        }
        EXPECT_LE(nearest1, c.toleranceDeg) << "order " << c.order << ", " << c.separationDeg << " deg apart";
        EXPECT_LE(nearest2, c.toleranceDeg) << "order " << c.order << ", " << c.separationDeg << " deg apart";
        if (c.order == 1) {
            // First order must also give exactly two directions, one for each wave.
            EXPECT_EQ(found.directions.size(), 2u);
        }
    }
}

// Silence gives no direction for each supported count, the squares 1 to 36. Then a loud field
// padded to 64 channels with 0.25 gives none for counts outside that set, even though every
// channel it could read holds data.
TEST(DirectionEstimation, GivesNoDirectionForSilenceUnsupportedCountsOrNonFiniteInput)
{
    std::vector<float> zeros(64, 0.0f);
    tavrin::DirectionWeights w;
    tavrin::DirectionVectors u;
    for (std::size_t n : {1u, 4u, 9u, 16u, 25u, 36u})
        EXPECT_EQ(tavrin::direst({zeros.data(), zeros.data(), {n}, {1}}, 0.0f, w, u), 0) << "silent, n = " << n;

    Field loud(5, {{fromAngles(30.0, 20.0), {1.0, 0.5}}});
    loud.re.resize(64, 0.25f);
    loud.im.resize(64, 0.25f);
    // The counts are zero, non-squares, 37 just past the largest supported count, and the squares
    // 49 and 64 of orders 6 and 7.
    for (std::size_t n : {0u, 2u, 3u, 5u, 8u, 10u, 24u, 35u, 37u, 49u, 64u})
        EXPECT_EQ(tavrin::direst({loud.re.data(), loud.im.data(), {n}, {1}}, 0.0f, w, u), 0) << "n = " << n;

    // One bad value anywhere: in either part, among the first channels or the last ones.
    struct Bad {
        int order;
        std::size_t channel;
        bool imaginary;
    };
    // NaN and both infinities are each tried at the first channel, the last channel of an order
    // (for example 35 at order 5) and channels in between, in either part, and each must yield an
    // empty result.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()})
        for (const Bad& at : {Bad{3, 7, true}, Bad{1, 3, false}, Bad{1, 0, true}, Bad{5, 0, false}, Bad{5, 35, true},
                              Bad{4, 24, false}, Bad{2, 8, true}}) {
            Field field(at.order, {{fromAngles(30.0, 20.0), {1.0, 0.5}}});
            (at.imaginary ? field.im : field.re)[at.channel] = bad;
            EXPECT_EQ(field.estimate().directions.size(), 0u)
                << bad << " at order " << at.order << ", channel " << at.channel << (at.imaginary ? " (imaginary)" : "");
        }
}

// The same field is laid out with unit stride and with stride 3. Both must give the same count and
// equal weights and directions.
TEST(DirectionEstimation, ReadsEachChannelAtItsStrideAndNothingBetween)
{
    for (int order = 1; order <= 5; ++order) {
        const Field field(order, {{fromAngles(40.0, 10.0), {1.0, 0.3}}, {fromAngles(-70.0, -25.0), {-0.4, 0.8}}});
        const std::size_t n = field.re.size(), stride = 3;
        // Between the channels lies what must not be read.
        std::vector<float> re(n * stride, std::numeric_limits<float>::quiet_NaN()), im(re);
        for (std::size_t i = 0; i < n; ++i) {
            re[i * stride] = field.re[i];
            im[i * stride] = field.im[i];
        }
        tavrin::DirectionWeights w, wStrided;
        tavrin::DirectionVectors u, uStrided;
        const auto count = tavrin::direst({field.re.data(), field.im.data(), {n}, {1}}, 0.0f, w, u);
        ASSERT_GT(count, 0) << "order " << order;
        ASSERT_EQ(tavrin::direst({re.data(), im.data(), {n}, {stride}}, 0.0f, wStrided, uStrided), count) << order;
        for (std::int32_t d = 0; d < count; ++d) {
            EXPECT_EQ(wStrided(d), w(d)) << "order " << order << ", direction " << d;
            for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(uStrided(d, c), u(d, c)) << order << ", " << d << ", " << c;
        }
    }
}

// direstPair must return, for each of its two vectors, the count and the exact bits that direst
// gives when it is called alone on that vector with 0 as its second argument.
TEST(DirectionEstimation, EstimatesPairsOfVectorsWithTheBitsOfSingleEstimates)
{
    const std::uint64_t seed = 0x9a1;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    std::normal_distribution<float> gauss;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The pair's channel counts and strides, and what spoils one of its vectors.
    enum class Spoil { none, nanInFirst, infinityInSecond, silentSecond };
    struct Case {
        std::size_t n0, n1, stride;
        Spoil spoil;
    };
    // The cases cover matching and mixed orders, stride 2, a first vector of 5 channels, which is
    // not a supported count, and one spoiled vector in an otherwise usable pair.
    const Case cases[] = {
        {4, 4, 1, Spoil::none},         {9, 9, 1, Spoil::none},        {16, 16, 1, Spoil::none},
        {25, 25, 1, Spoil::none},       {36, 36, 1, Spoil::none},      {36, 36, 2, Spoil::none},
        {36, 25, 1, Spoil::none},       {9, 36, 1, Spoil::none},       {5, 36, 1, Spoil::none},
        {36, 36, 1, Spoil::nanInFirst}, {16, 16, 1, Spoil::infinityInSecond}, {25, 25, 1, Spoil::silentSecond}};
    for (const Case& c : cases)
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<float> re0(c.n0 * c.stride, nan), im0(re0), re1(c.n1 * c.stride, nan), im1(re1);
            // Only the stride slots are filled with Gaussian values. Every slot between them keeps
            // its NaN.
            for (std::size_t i = 0; i < c.n0; ++i) re0[i * c.stride] = gauss(random), im0[i * c.stride] = gauss(random);
            for (std::size_t i = 0; i < c.n1; ++i) re1[i * c.stride] = gauss(random), im1[i * c.stride] = gauss(random);
            if (c.spoil == Spoil::nanInFirst) im0[(c.n0 - 1) * c.stride] = nan;
            // re1[0] is always channel 0 of the second vector, whatever the stride.
            if (c.spoil == Spoil::infinityInSecond) re1[0] = std::numeric_limits<float>::infinity();
            if (c.spoil == Spoil::silentSecond)
                for (std::size_t i = 0; i < c.n1; ++i) re1[i * c.stride] = im1[i * c.stride] = 0.0f;
            const tavrin::cmtrixref<const float, 1> h0{re0.data(), im0.data(), {c.n0}, {c.stride}};
            const tavrin::cmtrixref<const float, 1> h1{re1.data(), im1.data(), {c.n1}, {c.stride}};
            tavrin::DirectionWeights w[2], wSingle[2];
            tavrin::DirectionVectors u[2], uSingle[2];
            const auto counts = tavrin::direstPair(h0, h1, w[0], u[0], w[1], u[1]);
            const std::int32_t single[2] = {tavrin::direst(h0, 0.0f, wSingle[0], uSingle[0]),
                                            tavrin::direst(h1, 0.0f, wSingle[1], uSingle[1])};
            for (std::size_t v = 0; v < 2; ++v) {
                ASSERT_EQ(counts[v], single[v])
                    << "n " << c.n0 << "/" << c.n1 << ", vector " << v << ", trial " << trial;
                for (std::int32_t d = 0; d < single[v]; ++d) {
                    // Bit patterns: the pair must not round differently anywhere.
                    ASSERT_EQ(std::memcmp(&w[v](d), &wSingle[v](d), sizeof(float)), 0) << v << ", " << d;
                    // Compares the three floats that start at u(d, 0) in the pair's output and in
                    // the single estimate's output.
                    ASSERT_EQ(std::memcmp(&u[v](d, 0), &uSingle[v](d, 0), 3 * sizeof(float)), 0) << v << ", " << d;
                }
            }
        }
}

}  // namespace
