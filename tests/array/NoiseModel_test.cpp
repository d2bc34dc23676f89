#include "array/NoiseModel.h"
#include "ProcessorRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

using tavrin::mtrix;
using tavrin::test::ProcessorRig;
using tavrin::test::SyntheticTables;
constexpr double pi = std::numbers::pi;

TEST(CapsuleNoiseDensity, StraightLinesOnLogLogAxesThroughEntriesOneOnward)
{
    const std::vector<double> curve{0.0, 8e-6, 4e-6, 3e-6, 2e-6};
    EXPECT_DOUBLE_EQ(tavrin::capsuleNoiseDensity(curve, 1.0), 8e-6);
    EXPECT_DOUBLE_EQ(tavrin::capsuleNoiseDensity(curve, 3.0), 3e-6);
    // Halfway on a log axis between entries 1 and 2 lies sqrt(2): the density there follows the
    // line's slope of -1 (halving per doubling).
    EXPECT_NEAR(tavrin::capsuleNoiseDensity(curve, std::sqrt(2.0)), 8e-6 / std::sqrt(2.0), 1e-15);
    // Extrapolated along the first and the last segment.
    EXPECT_NEAR(tavrin::capsuleNoiseDensity(curve, 0.5), 16e-6, 1e-15);
    const double slope = std::log(2.0 / 3.0) / std::log(4.0 / 3.0);
    EXPECT_NEAR(tavrin::capsuleNoiseDensity(curve, 8.0), 2e-6 * std::pow(2.0, slope), 1e-15);
}

// The interpolation reads entries 1 and 2 at least: shorter curves (an unknown product's is
// empty) and unusable entries give no density instead of reading past the end.
TEST(CapsuleNoiseDensity, CurvesTooShortOrNotPositiveGiveNone)
{
    for (const std::vector<double>& curve :
         {std::vector<double>{}, std::vector<double>{0.0}, std::vector<double>{0.0, 3e-6}, std::vector<double>{0.0, 0.0, 3e-6}})
        EXPECT_EQ(tavrin::capsuleNoiseDensity(curve, 1.5), 0.0) << curve.size();
    EXPECT_NEAR(tavrin::capsuleNoiseDensity({0.0, 3e-6, 3e-6}, 17.0), 3e-6, 1e-18);
    EXPECT_EQ(tavrin::capsuleNoiseDensity({0.0, 3e-6, 3e-6}, 0.0), 0.0);
}

TEST(NoiseFrequencyWeighting, UnityAt1kHzZeroAt12194HzAndTheGivenShape)
{
    EXPECT_NEAR(tavrin::noiseFrequencyWeighting(2.0 * pi * 1000.0), 1.0, 2e-3);
    EXPECT_NEAR(tavrin::noiseFrequencyWeighting(2.0 * pi * 12194.0), 0.0, 1e-4);
    EXPECT_NEAR(tavrin::noiseFrequencyWeighting(1e-3), 771.0, 1.0);
    const double w = 2.0 * pi * 1e6;
    EXPECT_NEAR(tavrin::noiseFrequencyWeighting(2.0 * w) / tavrin::noiseFrequencyWeighting(w), 0.25, 1e-3);
}

// Amplitudes laid out [channel][bin].
mtrix<float, 2> amplitudes(std::size_t channels, std::size_t bins, float value)
{
    mtrix<float, 2> g(channels, bins);
    for (auto& v : g.storage) v = value;
    return g;
}

TEST(BandNoiseWeights, ReciprocalRootOfTheBandPowerAndZeroWhereAnyBinIsSilent)
{
    auto g = amplitudes(4, 5, 1e-5f);
    g(1, 1) = 3e-5f;
    g(2, 3) = 0.0f;
    const auto weights = tavrin::bandNoiseWeights(g, {0, 1, 3, 5});
    EXPECT_FLOAT_EQ(weights(0, 0), 1e5f);
    EXPECT_FLOAT_EQ(weights(1, 1), 1.0f / std::sqrt(1e-10f + 9e-10f));
    EXPECT_FLOAT_EQ(weights(1, 0), 1.0f / std::sqrt(2e-10f));
    EXPECT_EQ(weights(2, 2), 0.0f);
    EXPECT_FLOAT_EQ(weights(2, 3), 1.0f / std::sqrt(2e-10f));
}

// Per bin, channels are visited from the top down to channel 4; every offending channel (noise
// above 10^-4.3, or none at all) lowers the count to itself; the last visit counts, so a later
// bin can raise it again.
TEST(BandOrders, TheLastOffendingChannelVisitedBoundsTheBand)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> offending;  // (bin, channel)
        std::int32_t order;
    };
    const float quiet = 1e-6f, loud = 1e-4f;
    for (const Case& c : {Case{"nothing offends", {}, 5},
                          Case{"channel 9 in the first bin, 16 in the second", {{1, 9}, {2, 16}}, 3},
                          Case{"channel 9 in the first bin only", {{1, 9}}, 2},
                          Case{"channel 4 in the second bin", {{2, 4}}, 1},
                          Case{"channels 30 and 25 in one bin", {{1, 30}, {1, 25}}, 4},
                          Case{"channel 35", {{2, 35}}, 4}}) {
        auto g = amplitudes(36, 3, quiet);
        for (const auto& [bin, channel] : c.offending) g(channel, bin) = (channel % 2 == 0) ? loud : 0.0f;
        const auto orders = tavrin::bandOrders(g, {0, 1, 3});
        ASSERT_EQ(orders.size(), 2u);
        EXPECT_EQ(orders[0], 0) << c.name;  // band 0 always carries order 0
        EXPECT_EQ(orders[1], c.order) << c.name;
    }
    EXPECT_EQ(tavrin::channelsOfOrders({0, 1, 2, 5}), (std::vector<std::int32_t>{1, 4, 9, 36}));
    // First order: nothing is ever dropped.
    auto g = amplitudes(4, 3, 0.0f);
    EXPECT_EQ(tavrin::bandOrders(g, {0, 1, 2, 3}), (std::vector<std::int32_t>{0, 1, 1}));
}

// A small product whose encoder leaves every channel usable, apart from what a test breaks.
struct QuietProduct {
    QuietProduct() : tables(4)
    {
        for (std::size_t j = 0; j < 97; ++j)
            for (std::size_t c = 0; c < 36; ++c)
                for (std::size_t q = 0; q < 4; ++q)
                    tables.coefficient(j, c, q) = {q % 2 == 0 ? 1e-3f : -1e-3f, 2e-4f * float(c % 3)};
    }
    SyntheticTables tables;
};

// De-emphasis at the processor's rate, written out: (z - e^(-2 pi 1000 / fs)) / (z - 1), unity at
// Nyquist.
double deemphasisMagnitude(double fs, double omega)
{
    const double zero = std::exp(-2.0 * pi * 1000.0 / fs);
    auto shape = [&](std::complex<double> z) { return (z - zero) / (z - 1.0); };
    return std::abs(shape(std::polar(1.0, omega)) / shape(-1.0));
}

// Bins 1..7 at 48 kHz / 512 are bands of one bin: their weight is 1/G of that bin, G the root
// power of the bin's matrix row times the capsule density, the bin's bandwidth, the frequency
// weighting and the de-emphasis magnitude.
TEST(ArrayProcessorNoiseModel, SingleBinBandsWeighTheirChannelsByTheReciprocalNoise)
{
    QuietProduct product;
    ProcessorRig rig(48000.0, 512, 5, product.tables.set());
    const auto zuro = rig.filter.getZuro();
    const auto& w = rig.filter.encoderView;
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t m : {0u, 3u, 4u, 20u, 35u}) {
            double power = 0.0;
            for (std::size_t q = 0; q < 4; ++q)
                power += std::norm(std::complex<double>(w.re[w.offset(k, m, q)], w.im[w.offset(k, m, q)]));
            const double binHz = 93.75, omega = 2.0 * pi * double(k) * binHz;
            const double g = std::sqrt(power) * 3e-6 * std::sqrt(binHz) * tavrin::noiseFrequencyWeighting(omega) *
                             deemphasisMagnitude(48000.0, 2.0 * pi * double(k) / 512.0);
            ASSERT_EQ(zuro->bandEdges[k], static_cast<std::int32_t>(k));
            EXPECT_NEAR(zuro->noiseWeights(k, m), 1.0 / g, 1e-4 / g) << "bin " << k << " channel " << m;
        }
}

TEST(ArrayProcessorNoiseModel, BandZeroHasNoWeightsAndOrderZeroFirstOrderKeepsEveryOtherBand)
{
    QuietProduct product;
    ProcessorRig rig5(48000.0, 512, 5, product.tables.set());
    const auto zuro5 = rig5.filter.getZuro();
    for (std::size_t m = 0; m < 36; ++m) EXPECT_EQ(zuro5->noiseWeights(0, m), 0.0f) << m;
    EXPECT_EQ(zuro5->bandOrder[0], 0);
    EXPECT_EQ(zuro5->bandChannels[0], 1);
    for (std::size_t b = 1; b < zuro5->bandOrder.size(); ++b) EXPECT_EQ(zuro5->bandOrder[b], 5) << b;

    ProcessorRig rig1(48000.0, 512, 1, tavrin::ArrayTableSet::builtIn());
    const auto zuro1 = rig1.filter.getZuro();
    EXPECT_EQ(zuro1->bandOrder[0], 0);
    for (std::size_t b = 1; b < zuro1->bandOrder.size(); ++b) {
        EXPECT_EQ(zuro1->bandOrder[b], 1) << b;
        EXPECT_EQ(zuro1->bandChannels[b], 4) << b;
    }
}

// A channel of degree 2 or more whose level exceeds -4 dB in the slice nearest a bin is
// unusable there: weight 0 in that bin's band and the band's order falls below its degree.
TEST(ArrayProcessorNoiseModel, ALevelAboveTheThresholdRemovesTheChannelFromItsBands)
{
    QuietProduct product;
    product.tables.level(40, 10) = -3.5f;  // nearest slice of bins 86 and 87 at 48 kHz / 512
    product.tables.level(60, 2) = 0.0f;    // first order: limited, but never dropped
    ProcessorRig rig(48000.0, 512, 5, product.tables.set());
    const auto zuro = rig.filter.getZuro();
    const std::int32_t hit = zuro->binBands[86];
    ASSERT_EQ(zuro->binBands[87], hit);
    for (std::int32_t b = 1; b < zuro->bandCount; ++b) {
        const auto bi = static_cast<std::size_t>(b);
        EXPECT_EQ(zuro->noiseWeights(bi, 10) == 0.0f, b == hit) << b;
        EXPECT_GT(zuro->noiseWeights(bi, 2), 0.0f) << b;
        EXPECT_EQ(zuro->bandOrder[bi], b == hit ? 2 : 5) << b;
    }
}

// Matrices so small that a channel's power falls below the smallest normal float count as no
// noise at all (weight 0, unusable), also without flush-to-zero on the preparing thread.
TEST(ArrayProcessorNoiseModel, PowersBelowTheSmallestNormalCountAsZero)
{
    QuietProduct product;
    for (std::size_t j = 0; j < 97; ++j)
        for (std::size_t q = 0; q < 4; ++q) product.tables.coefficient(j, 20, q) = {1e-21f, 0.0f};
    ProcessorRig rig(48000.0, 512, 5, product.tables.set());
    const auto zuro = rig.filter.getZuro();
    for (std::int32_t b = 1; b < zuro->bandCount; ++b) {
        EXPECT_EQ(zuro->noiseWeights(static_cast<std::size_t>(b), 20), 0.0f) << b;
        EXPECT_EQ(zuro->bandOrder[static_cast<std::size_t>(b)], 3) << b;
    }
}

// A product without a usable noise curve has no noise model: every weight is 0 and only the
// first order counts as usable.
TEST(ArrayProcessorNoiseModel, AProductWithoutANoiseCurvePreparesWithoutWeights)
{
    for (const std::vector<double>& curve : {std::vector<double>{}, std::vector<double>{0.0, 3e-6}}) {
        QuietProduct product;
        product.tables.product.spectrumCurve = curve;
        ProcessorRig rig(48000.0, 512, 3, product.tables.set());
        const auto zuro = rig.filter.getZuro();
        for (float w : zuro->noiseWeights.storage) EXPECT_EQ(w, 0.0f);
        for (std::size_t b = 1; b < zuro->bandOrder.size(); ++b) EXPECT_EQ(zuro->bandOrder[b], 1) << b;
    }
}

}  // namespace
