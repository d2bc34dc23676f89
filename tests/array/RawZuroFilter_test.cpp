#include "array/RawZuroFilter.h"
#include "array/SliceMatrices.h"
#include "graph/AudioSource.h"
#include "graph/connect.h"
#include "ProcessorRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace {

using tavrin::RawZuroFilter;
using tavrin::test::ProcessorRig;
using tavrin::test::SyntheticTables;

TEST(ArrayProcessorChannels, OrderAndProductSetThePortCountsAndOffersAreRefused)
{
    RawZuroFilter filter(3, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr);
    EXPECT_EQ(filter.out.nch, 16);
    EXPECT_EQ(filter.in.nch, 84);
    tavrin::AudioSource upstream;
    tavrin::connect(upstream, filter);
    EXPECT_FALSE(upstream.setNch(2, nullptr));
    EXPECT_EQ(filter.in.nch, 84);
    filter.out.nch = 5;
    EXPECT_FALSE(filter.onSetNch(&filter.out));
    EXPECT_EQ(filter.out.nch, 16);
    EXPECT_EQ(filter.in.nch, 84);

    // An unknown product has no capsules, and the preparation copes with it.
    tavrin::AudioSource source;
    RawZuroFilter unknown(1, 77, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr);
    EXPECT_EQ(unknown.in.nch, 0);
    source.setFs(48000.0, nullptr);
    source.setFFTSize(512, 128, nullptr);
    tavrin::connect(source, unknown);
    source.prepare(nullptr);
    EXPECT_TRUE(unknown.encoderMatrices.empty());
    ASSERT_NE(unknown.getZuro(), nullptr);
    EXPECT_EQ(unknown.getZuro()->bandCount, 37);
}

TEST(ArrayProcessorChannels, OrdersOutsideOneToFiveAreRefused)
{
    EXPECT_THROW(RawZuroFilter(0, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr), std::invalid_argument);
    EXPECT_THROW(RawZuroFilter(6, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr), std::invalid_argument);
}

// The gain of a row whose level is v dB: 1 up to -4, then 10^(-0.15 v - 0.6).
TEST(SliceMatrices, LevelLimitingFactors)
{
    struct Case {
        float levelDb, gain;
    };
    for (const Case& c : {Case{-68.0f, 1.0f}, Case{-4.0f, 1.0f}, Case{0.0f, 0.2512f}, Case{3.0103f, 0.0888f}})
        EXPECT_NEAR(tavrin::levelLimitGain(c.levelDb), c.gain, 5e-5f) << c.levelDb;
    EXPECT_LT(tavrin::levelLimitGain(-3.99f), 1.0f);
}

// The de-emphasis response written out: (z - e^(-2 pi 1000 / rate)) / (z - 1), scaled to 1 at
// Nyquist, with slice j at the angle pi j / 97.
std::complex<double> analyticDeemphasis(double omega)
{
    const double rate = 39191.863;
    const double zero = std::exp(-2.0 * std::numbers::pi * 1000.0 / rate);
    auto shape = [&](std::complex<double> z) { return (z - zero) / (z - 1.0); };
    return shape(std::polar(1.0, omega)) / std::abs(shape(-1.0));
}

// Slices 1..96: table x 1/H x level gain; slice 0: no omni, the real part of slice 1 elsewhere.
TEST(SliceMatrices, DeemphasisDivisionLevelLimitingAndTheZeroHertzSlice)
{
    SyntheticTables synthetic(3);
    for (std::size_t j = 0; j < 97; ++j)
        for (std::size_t c = 0; c < 36; ++c)
            for (std::size_t q = 0; q < 3; ++q)
                synthetic.coefficient(j, c, q) = {0.01f * float(c + 1) + 0.001f * float(q), 0.002f * float(j) - 0.05f};
    synthetic.level(10, 2) = 0.0f;
    synthetic.level(50, 5) = 3.0103f;
    const auto set = synthetic.set();
    const tavrin::SliceMatrices slices(*set, 9, 3);
    ASSERT_EQ(slices.elements, 27u);
    for (std::size_t j = 1; j < 97; ++j) {
        const auto inverse = 1.0 / analyticDeemphasis(std::numbers::pi * double(j) / 97.0);
        for (std::size_t m = 0; m < 9; ++m)
            for (std::size_t q = 0; q < 3; ++q) {
                const double gain = (j == 10 && m == 2) ? 0.2512 : (j == 50 && m == 5) ? 0.0888 : 1.0;
                const auto expected = std::complex<double>(synthetic.coefficient(j, m, q)) * inverse * gain;
                const auto got = std::complex<double>(slices.at(j, m * 3 + q));
                EXPECT_LT(std::abs(got - expected), 2e-4 * std::abs(expected)) << j << " " << m << " " << q;
            }
    }
    for (std::size_t q = 0; q < 3; ++q) {
        EXPECT_EQ(slices.at(0, q), std::complex<float>(0.0f, 0.0f));
        for (std::size_t m = 1; m < 9; ++m)
            EXPECT_EQ(slices.at(0, m * 3 + q), std::complex<float>(slices.at(1, m * 3 + q).real(), 0.0f));
    }
}

// A second preparation of the same format starts again from the tables and 25 °C.
TEST(ArrayProcessorPreparation, IsDeterministicAndStartsFrom25Degrees)
{
    ProcessorRig rig(48000.0, 512, 2);
    const auto first = rig.filter.encoderMatrices;
    const auto firstZuro = rig.filter.getZuro();
    rig.filter.setTemperature(7.0);
    EXPECT_NE(rig.filter.encoderMatrices, first);
    rig.source.prepare(nullptr);
    EXPECT_EQ(rig.filter.getTemperature(), 25.0);
    EXPECT_EQ(rig.filter.encoderMatrices, first);
    const auto secondZuro = rig.filter.getZuro();
    EXPECT_NE(secondZuro, firstZuro);  // a plot holding the first keeps it alive
    EXPECT_EQ(secondZuro->bandOrder, firstZuro->bandOrder);
    EXPECT_EQ(secondZuro->noiseWeights.storage, firstZuro->noiseWeights.storage);
}

// Sizes of what a preparation holds, for the memory budget.
TEST(ArrayProcessorPreparation, BuffersHaveTheSizesOfTheFormat)
{
    ProcessorRig rig(48000.0, 1024, 5);
    const auto& f = rig.filter;
    EXPECT_EQ(f.encoderMatrices.size() * sizeof(float), 12410496u);  // 513 x 36 x 84 complex
    EXPECT_EQ(f.encoderView.dim, (std::array<std::size_t, 3>{513, 36, 84}));
    EXPECT_EQ(f.encoderView.stride, (std::array<std::size_t, 3>{36 * 84, 84, 1}));
    EXPECT_EQ(f.encoderView.im, f.encoderView.re + 513 * 36 * 84);
    EXPECT_EQ(f.tfResampler->bytes(), 519u * 36 * 84 * 8 + 36 * 84 * 8);  // about 12.6 MB
    EXPECT_EQ(f.inSpectrum.size(), 2u * 513 * 84);
    EXPECT_EQ(f.directSpectrum.size(), 2u * 513 * 36);
    EXPECT_EQ(f.resultSpectrum.size(), 2u * 513 * 36);
    // The preparation went on downstream: the output port holds a frame of 36 channels.
    EXPECT_TRUE(f.out.prepared);
    EXPECT_EQ(f.out.buffer.size(), 2u * 513 * 36);
    const auto zuro = f.getZuro();
    const std::size_t b = static_cast<std::size_t>(zuro->bandCount);
    EXPECT_EQ(zuro->order, 5);
    EXPECT_EQ(zuro->outputOrder, 5);
    EXPECT_EQ(zuro->binMatrices.storage.size(), b * 36 * 36);
    EXPECT_EQ(zuro->steeringVectors.view.dim, (std::array<std::size_t, 3>{b, 16, 36}));
    EXPECT_EQ(zuro->steeringTransposed.view.dim, (std::array<std::size_t, 3>{b, 36, 16}));
    EXPECT_EQ(zuro->weightedSpectrum.size(), 2u * 426 * 36);
    EXPECT_EQ(zuro->weightedView().dim, (std::array<std::size_t, 2>{426, 36}));
    EXPECT_EQ(zuro->bandLevel.size(), b);
    EXPECT_EQ(zuro->smoother.rows(), b);
    EXPECT_EQ(zuro->smoother.cols(), 36u * 36u);
    EXPECT_EQ(zuro->grid.elevation.view.dim, (std::array<std::size_t, 2>{25, 36}));
    EXPECT_FLOAT_EQ(zuro->diagonalLoading, 0.01f);
    const std::size_t bytes = f.encoderMatrices.size() * sizeof(float);
    std::printf("encoderMatrices %zu B, tfResampler %zu B at N = 1024, order 5\n", bytes, f.tfResampler->bytes());
}

// A preparation that fails (here: port counts that do not match the array) leaves the
// previous state in force, unchanged.
TEST(ArrayProcessorPreparation, AFailingPreparationLeavesThePreviousStateWhole)
{
    ProcessorRig rig(48000.0, 512, 3);
    const auto matrices = rig.filter.encoderMatrices;
    const auto zuro = rig.filter.getZuro();
    const float* data = rig.filter.encoderMatrices.data();
    rig.source.setFFTSize(1024, 256, nullptr);
    rig.filter.in.nch = 85;
    EXPECT_THROW(rig.filter.prepare(&rig.filter.in), std::invalid_argument);
    EXPECT_EQ(rig.filter.encoderMatrices.data(), data);
    EXPECT_EQ(rig.filter.encoderMatrices, matrices);
    EXPECT_EQ(rig.filter.encoderView.dim[0], 257u);
    EXPECT_EQ(rig.filter.usedBins, 213);
    EXPECT_EQ(rig.filter.getZuro(), zuro);
    EXPECT_EQ(rig.filter.inSpectrum.size(), 2u * 257 * 84);
    // A temperature change still fits the format that is in force.
    rig.filter.setTemperature(30.0);
    EXPECT_EQ(rig.filter.encoderMatrices.size(), matrices.size());
}

// No bin below the limit: no bands, and nothing reads a band that does not exist.
TEST(ArrayProcessorPreparation, NoBinBelowTheLimitGivesNoBands)
{
    tavrin::AudioSource source;
    RawZuroFilter filter(5, 2, 50.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr);
    source.setFs(48000.0, nullptr);
    source.setFFTSize(256, 64, nullptr);
    tavrin::connect(source, filter);
    source.prepare(nullptr);
    EXPECT_EQ(filter.usedBins, 0);
    const auto zuro = filter.getZuro();
    EXPECT_EQ(zuro->bandCount, 0);
    EXPECT_EQ(zuro->bandEdges, std::vector<std::int32_t>{0});
    EXPECT_TRUE(zuro->binBands.empty());
    EXPECT_TRUE(zuro->noiseWeights.storage.empty());
    EXPECT_TRUE(zuro->bandOrder.empty());
    EXPECT_EQ(filter.encoderView.dim[0], 129u);
}

// Without a rate or an FFT size there are no bins: an empty, consistent state, no failure.
TEST(ArrayProcessorPreparation, AFormatWithoutRateOrSizePreparesAnEmptyState)
{
    tavrin::AudioSource source;
    RawZuroFilter filter(1, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr);
    source.setFFTSize(512, 128, nullptr);
    tavrin::connect(source, filter);
    EXPECT_NO_THROW(source.prepare(nullptr));
    EXPECT_TRUE(filter.encoderMatrices.empty());
    EXPECT_EQ(filter.usedBins, 0);
    EXPECT_EQ(filter.getZuro()->bandCount, 0);
    filter.setTemperature(12.0);
    EXPECT_TRUE(filter.encoderMatrices.empty());
    EXPECT_TRUE(filter.in.prepared);
}

TEST(ArrayProcessorPreparation, IncompleteTablesAreRefused)
{
    SyntheticTables synthetic(4);
    auto set = std::make_shared<tavrin::ArrayTableSet>(*synthetic.set());
    set->levels = set->levels.first(100);
    EXPECT_THROW(RawZuroFilter(1, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr, set), std::invalid_argument);
}

}  // namespace
