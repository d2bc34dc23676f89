#include "array/Resample_tf.h"
#include "array/SliceGrid.h"
#include "array/SliceMatrices.h"
#include "dsp/SixTapKernel.h"
#include "ProcessorRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace {

using tavrin::Resample_tf;
using tavrin::SliceAxisDoubler;
using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;

// The half spectrum X[0..256] of a real response h along the slice axis (lags -256..255 in a
// 512-periodic axis), in the scaling of the construction: X[j] = 2 sum_l h[l] e^(-2 pi i j l / 512).
std::vector<Complex> halfSpectrumOf(const std::vector<std::pair<int, double>>& response)
{
    std::vector<Complex> x(SliceAxisDoubler::halfBins);
    for (std::size_t j = 0; j < x.size(); ++j)
        for (const auto& [lag, value] : response) x[j] += 2.0 * value * std::polar(1.0, -2.0 * pi * double(j) * lag / 512.0);
    return x;
}

std::pair<std::vector<float>, std::vector<float>> doubled(const std::vector<Complex>& x)
{
    std::vector<float> re(x.size()), im(x.size()), outRe(SliceAxisDoubler::doubledBins), outIm(SliceAxisDoubler::doubledBins);
    for (std::size_t j = 0; j < x.size(); ++j) {
        re[j] = static_cast<float>(x[j].real());
        im[j] = static_cast<float>(x[j].imag());
    }
    SliceAxisDoubler doubler;
    doubler(re.data(), im.data(), outRe.data(), outIm.data());
    return {outRe, outIm};
}

// A response within lags -127..127 comes back at twice the resolution: every row k is the
// response's spectrum at k half-slices, so the even rows are the slices themselves.
TEST(SliceAxisDoubling, ResponsesWithinLag127ComeBackExactlyAtTwiceTheResolution)
{
    const unsigned seed = 1301;
    std::mt19937 rng(seed);
    std::normal_distribution<double> value(0.0, 1.0);
    std::uniform_int_distribution<int> lag(-127, 127);
    std::vector<std::pair<int, double>> response;
    for (int i = 0; i < 20; ++i) response.emplace_back(lag(rng), value(rng) / (1.0 + std::abs(response.size() * 3.0)));
    const auto [re, im] = doubled(halfSpectrumOf(response));
    double scale = 0.0;
    for (const auto& [l, v] : response) scale += 2.0 * std::abs(v);
    for (std::size_t k = 0; k < SliceAxisDoubler::doubledBins; ++k) {
        Complex expected = 0.0;
        for (const auto& [l, v] : response) expected += 2.0 * v * std::polar(1.0, -2.0 * pi * double(k) * l / 1024.0);
        EXPECT_NEAR(re[k], expected.real(), 2e-6 * scale) << "seed " << seed << " row " << k;
        EXPECT_NEAR(im[k], expected.imag(), 2e-6 * scale) << "seed " << seed << " row " << k;
    }
}

// Lags 128..255 are not reproduced: the response is laid out twice in 1024 samples and the taper
// lets its aliased copy (lag l - 512) through as well, so a slice at lag 200 comes back with
// 1 + w_55 times its value, w_i = 0.5 + 0.5 cos(i pi / 128).
TEST(SliceAxisDoubling, ALagOf200IsCountedTwiceThroughTheTaper)
{
    const auto x = halfSpectrumOf({{200, 0.25}});
    const auto [re, im] = doubled(x);
    const double w55 = 0.5 + 0.5 * std::cos(55.0 * pi / 128.0);
    for (std::size_t j = 0; j < SliceAxisDoubler::halfBins; ++j) {
        EXPECT_NEAR(re[2 * j], (1.0 + w55) * x[j].real(), 1e-6) << j;
        EXPECT_NEAR(im[2 * j], (1.0 + w55) * x[j].imag(), 1e-6) << j;
    }
}

// The construction written out in double precision: the half spectrum of one element, its
// response by a direct inverse transform, laid out twice, tapered, transformed back directly.
std::vector<Complex> referenceRows(const tavrin::SliceMatrices& slices, std::size_t element)
{
    std::vector<Complex> x(257);
    for (std::size_t j = 0; j < 257; ++j) x[j] = Complex(slices.at(std::min<std::size_t>(j, 96), element));
    x[0] = x[0].real();
    x[256] = x[256].real();
    std::vector<double> b(1024);
    for (int t = 0; t < 512; ++t) {
        double sum = x[0].real() + x[256].real() * (t % 2 == 0 ? 1.0 : -1.0);
        for (int k = 1; k < 256; ++k) sum += 2.0 * (x[static_cast<std::size_t>(k)] * std::polar(1.0, 2.0 * pi * k * t / 512.0)).real();
        b[static_cast<std::size_t>(t)] = b[static_cast<std::size_t>(t) + 512] = sum / 1024.0;
    }
    for (int i = 0; i < 128; ++i) {
        const double w = 0.5 + 0.5 * std::cos(i * pi / 128.0);
        b[static_cast<std::size_t>(256 + i)] *= w;
        b[static_cast<std::size_t>(767 - i)] *= w;
    }
    for (std::size_t t = 384; t < 640; ++t) b[t] = 0.0;
    std::vector<Complex> rows(519);
    for (int k = 0; k <= 512; ++k) {
        Complex r = 0.0;
        for (int t = 0; t < 1024; ++t) r += 2.0 * b[static_cast<std::size_t>(t)] * std::polar(1.0, -2.0 * pi * k * t / 1024.0);
        rows[static_cast<std::size_t>(3 + k)] = r;
    }
    for (int r = 0; r < 3; ++r) rows[static_cast<std::size_t>(r)] = std::conj(rows[static_cast<std::size_t>(6 - r)]);
    for (std::size_t r = 516; r < 519; ++r) rows[r] = Complex(slices.at(96, element));
    return rows;
}

struct RealSlices {
    RealSlices() : slices(*tavrin::ArrayTableSet::builtIn(), 4, 84), resampler(slices) {}
    tavrin::SliceMatrices slices;
    Resample_tf resampler;
};

const RealSlices& realSlices()
{
    static const RealSlices instance;
    return instance;
}

Complex tableRow(const Resample_tf& resampler, std::size_t row, std::size_t element)
{
    const auto view = resampler.tableView();
    return {view.re[view.offset(row, element)], view.im[view.offset(row, element)]};
}

// With the real tables: the rows are those of the construction written out independently, and
// at a step of one row per bin (t = -0.5 for every bin) bin k is row 3 + k.
TEST(FrequencyAxisResampler, RowsFollowTheConstructionAndUnitStepsLandOnThem)
{
    const auto& [slices, resampler] = realSlices();
    ASSERT_EQ(resampler.size, 512);
    const std::size_t n = resampler.elements();
    ASSERT_EQ(n, 4u * 84u);
    const std::size_t bins = 512;  // bin 512 would sit at 513, beyond the rows it may read
    std::vector<float> re(bins * n), im(bins * n);
    resampler.resample(1.0f, bins, re.data(), im.data());
    for (std::size_t element : {0u, 1u, 84u + 17u, 2u * 84u + 40u, 3u * 84u + 83u}) {
        const auto reference = referenceRows(slices, element);
        double scale = 0.0;
        for (const Complex& r : reference) scale = std::max(scale, std::abs(r));
        for (std::size_t row = 0; row < Resample_tf::rows; ++row) {
            const Complex got = tableRow(resampler, row, element);
            ASSERT_LT(std::abs(got - reference[row]), 2e-6 * scale) << "element " << element << " row " << row;
        }
        for (std::size_t k = 0; k < bins; ++k) {
            const Complex bin(re[k * n + element], im[k * n + element]);
            ASSERT_LT(std::abs(bin - tableRow(resampler, 3 + k, element)), 2e-6 * scale)
                << "element " << element << " bin " << k;
        }
    }
}

// Bins whose position reaches the end of the table (here from about 51 kHz on at 25 °C) take
// the slice-96 matrices unchanged; all bins below do not.
TEST(FrequencyAxisResampler, BinsBeyondTheTableTakeTheLastSlice)
{
    const auto& resampler = realSlices().resampler;
    const std::size_t n = resampler.elements(), bins = 257;
    const float step = tavrin::RawZuroFilter::binPositionStep(192000.0, 512, tavrin::speedOfSound(25.0));
    std::vector<float> re(bins * n), im(bins * n);
    resampler.resample(step, bins, re.data(), im.data());
    float x = 1.0f;
    for (std::size_t k = 0; k < bins; ++k, x += step) {
        const bool beyond = !(x < Resample_tf::lastPosition);
        bool equalsLast = true;
        for (std::size_t e = 0; e < n; ++e)
            equalsLast = equalsLast && re[k * n + e] == resampler.last[e].real() && im[k * n + e] == resampler.last[e].imag();
        EXPECT_EQ(equalsLast, beyond) << "bin " << k << " at " << x;
    }
}

TEST(FrequencyAxisResampler, PositionStepAndSpeedOfSound)
{
    EXPECT_NEAR(tavrin::speedOfSound(25.0), 346.12921f, 2e-4f);
    EXPECT_EQ(tavrin::speedOfSound(0.0), 331.3f);
    const float step = tavrin::RawZuroFilter::binPositionStep(48000.0, 512, tavrin::speedOfSound(25.0));
    EXPECT_NEAR(step, 0.9281264f, 2e-7f);
    EXPECT_NEAR(1.0f + step, 1.9281263f, 2e-7f);
    EXPECT_NEAR(tavrin::RawZuroFilter::binPositionStep(48000.0, 512, tavrin::speedOfSound(0.0)), 0.96967f, 1e-5f);
}

// Raising the temperature raises the speed of sound and moves every bin to a lower slice: the
// matrices at T equal those at 25 °C for the frequency f c(25)/c(T), i.e. those of a rate
// scaled by c(25)/c(T). Tolerance: the two step values differ by float rounding, which moves
// positions by up to ~1e-5 rows over 513 bins.
TEST(ArrayProcessorTemperature, MatricesAtTEqualThe25DegreeResponseAtScaledFrequency)
{
    const double fs = 48000.0;
    tavrin::test::ProcessorRig rig(fs, 512, 1);
    for (double celsius : {0.0, 40.0}) {
        rig.filter.setTemperature(celsius);
        EXPECT_EQ(rig.filter.getTemperature(), celsius);
        const auto atT = rig.filter.encoderMatrices;
        const double scaledFs = fs * double(tavrin::speedOfSound(25.0)) / double(tavrin::speedOfSound(celsius));
        tavrin::test::ProcessorRig reference(scaledFs, 512, 1);
        const auto& at25 = reference.filter.encoderMatrices;
        ASSERT_EQ(atT.size(), at25.size());
        double peak = 0.0, worst = 0.0;
        for (float v : at25) peak = std::max(peak, double(std::abs(v)));
        for (std::size_t i = 0; i < atT.size(); ++i) worst = std::max(worst, double(std::abs(atT[i] - at25[i])));
        EXPECT_LT(worst, 1e-4 * peak) << celsius << " °C";
        // And it differs from the matrices of 25 °C at the same rate.
        rig.filter.setTemperature(25.0);
        double change = 0.0;
        for (std::size_t i = 0; i < atT.size(); ++i)
            change = std::max(change, double(std::abs(atT[i] - rig.filter.encoderMatrices[i])));
        EXPECT_GT(change, 1e-2 * peak) << celsius << " °C";
    }
}

// A chain's preparation asks again for the 25 °C its preparation built the matrices for, and the
// metadata thread for the same reading every second: the matrices in force stand (a rebuild
// costs as much as the preparation's own).
TEST(ArrayProcessorTemperature, TheTemperatureInForceAskedForAgainKeepsItsMatrices)
{
    tavrin::test::ProcessorRig rig(48000.0, 512, 1);
    for (const double celsius : {25.0, 31.5, 31.5, 25.0}) {
        const float* before = rig.filter.encoderMatrices.data();
        const bool inForce = celsius == rig.filter.getTemperature();
        rig.filter.setTemperature(celsius);
        EXPECT_EQ(rig.filter.encoderMatrices.data() == before, inForce) << celsius << " °C";
        EXPECT_EQ(rig.filter.getTemperature(), celsius);
    }
}

TEST(ArrayProcessorTemperature, BeforeTheFirstPreparationOnlyTheTemperatureIsStored)
{
    tavrin::RawZuroFilter filter(3, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr);
    filter.setTemperature(31.5);
    EXPECT_EQ(filter.getTemperature(), 31.5);
    EXPECT_TRUE(filter.encoderMatrices.empty());
    EXPECT_EQ(filter.tfResampler, nullptr);
    EXPECT_EQ(filter.getZuro(), nullptr);
}

}  // namespace
