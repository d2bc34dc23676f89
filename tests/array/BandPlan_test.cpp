/*
 * Checks how bins are grouped into bands, the spherical-harmonic grid and the smoother's
 * coefficient. Band tests compare edges and per-bin band indices with roundedErbNumber directly:
 * each band must be a nonempty run of bins sharing one rounded ERB number, next to runs with
 * different numbers, and its edges must end exactly at the used-bin count. The grid test rebuilds
 * each grid direction from the row indices and compares the product of the elevation and azimuth
 * tables with an independent SN3D routine. The smoother test pins its coefficient and zeroed state
 * tables.
 */
#include "array/BandPlan.h"
#include "array/Spherharm.h"
#include "array/TimeSmoother2.h"
#include "ProcessorRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "SphericalHarmonics.h"

namespace {

using tavrin::BandPlan;

TEST(BandPlan, RoundedErbNumbersOfTheFirstBinsAt48kHzAnd512)
{
    // Bin spacing 48000 / 512 = 93.75 Hz; bins 8 and 9 both round to 14, every earlier bin to a
    // distinct number.
    const std::vector<int> expected{0, 3, 6, 7, 9, 10, 12, 13, 14, 14, 15, 16};
    for (int k = 0; k < static_cast<int>(expected.size()); ++k)
        EXPECT_EQ(tavrin::roundedErbNumber(k, 93.75), expected[static_cast<std::size_t>(k)]) << k;
    // Bins 0..7 are bands of their own, bins 8 and 9 share one.
    const BandPlan plan(48000.0, 512, 213);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(plan.bandEdges[static_cast<std::size_t>(k)], k);
    EXPECT_EQ(plan.bandEdges[8], 8);
    // Edges are band start bins, so band 8 covering bins 8 and 9 puts the next edge at 10.
    EXPECT_EQ(plan.bandEdges[9], 10);
}

struct PlanCase {
    double fs;
    int fftSize;
    int usedBins;
    int bands;
};

// The processor's used-bin limit (20 kHz) and the band count it gives.
TEST(BandPlan, ProcessorLimitAndBandCountPerFormat)
{
    // 20000 / 93.75 = 213.3 gives 213 used bins at 512; halving the spacing gives 426 at 1024.
    for (const PlanCase& c : {PlanCase{48000.0, 512, 213, 37}, PlanCase{48000.0, 1024, 426, 41}}) {
        tavrin::test::ProcessorRig rig(c.fs, c.fftSize, 1);
        EXPECT_EQ(rig.filter.usedBins, c.usedBins) << c.fftSize;
        const auto zuro = rig.filter.getZuro();
        ASSERT_NE(zuro, nullptr);
        EXPECT_EQ(zuro->bandCount, c.bands) << c.fftSize;
        EXPECT_EQ(zuro->binBands.size(), static_cast<std::size_t>(c.usedBins));
        EXPECT_EQ(zuro->bandEdges.size(), static_cast<std::size_t>(c.bands + 1));
        EXPECT_EQ(zuro->bandEdges.back(), c.usedBins);
    }
}

// Every band is a run of bins with one rounded ERB number, and consecutive bands differ in it.
TEST(BandPlan, BandsAreMaximalRunsOfEqualErbNumberAndNeverSkip)
{
    // The bands field is unused here; each plan's count is checked only against its own edges.
    for (const PlanCase& c : {PlanCase{44100.0, 256, 116, 0}, PlanCase{96000.0, 2048, 426, 0},
                              PlanCase{48000.0, 4096, 1706, 0}}) {
        const BandPlan plan(c.fs, c.fftSize, c.usedBins);
        // Computed in float and then widened; this value, not fs / fftSize in double, is what
        // every ERB comparison below uses.
        const double binHz = static_cast<float>(c.fs) / static_cast<float>(c.fftSize);
        ASSERT_EQ(plan.bandEdges.size(), static_cast<std::size_t>(plan.bandCount + 1));
        EXPECT_EQ(plan.bandEdges.front(), 0);
        EXPECT_EQ(plan.bandEdges.back(), c.usedBins);
        for (std::int32_t b = 0; b < plan.bandCount; ++b) {
            const int lo = plan.bandEdges[static_cast<std::size_t>(b)];
            const int hi = plan.bandEdges[static_cast<std::size_t>(b) + 1];
            // An empty band would make lo equal hi and skip the per-bin checks entirely, so it
            // fails first.
            ASSERT_LT(lo, hi);
            for (int k = lo; k < hi; ++k) {
                EXPECT_EQ(plan.binBands[static_cast<std::size_t>(k)], b);
                EXPECT_EQ(tavrin::roundedErbNumber(k, binHz), tavrin::roundedErbNumber(lo, binHz));
            }
            if (b > 0) {
                // Comparing a band's first bin with the previous bin's number proves runs are
                // maximal: no band could have been merged with the one before.
                EXPECT_NE(tavrin::roundedErbNumber(lo, binHz), tavrin::roundedErbNumber(lo - 1, binHz));
            }
        }
    }
}

TEST(BandPlan, NoUsedBinsGiveNoBands)
{
    const BandPlan plan(48000.0, 512, 0);
    EXPECT_EQ(plan.bandCount, 0);
    EXPECT_TRUE(plan.binBands.empty());
    // Even with no bins the edge list keeps its leading 0, so bandEdges.size() stays bandCount +
    // 1.
    EXPECT_EQ(plan.bandEdges, std::vector<std::int32_t>{0});
}

// The grid's factors multiply to the SN3D harmonics of an implementation written apart (the
// array simulator's), at every grid direction.
TEST(SphericalHarmonicGrid, ProductsOfItsTablesAreTheSn3dHarmonics)
{
    for (int order = 1; order <= 5; ++order) {
        const tavrin::Spherharm grid(order);
        const std::size_t channels = static_cast<std::size_t>((order + 1) * (order + 1));
        const std::size_t elevationRows = grid.elevation.view.dim[0];
        const std::size_t azimuthRows = grid.azimuth.view.dim[0];
        EXPECT_EQ(elevationRows, static_cast<std::size_t>(5 * order));
        EXPECT_EQ(azimuthRows, std::vector<std::size_t>({16, 31, 47, 63, 79})[static_cast<std::size_t>(order - 1)]);
        ASSERT_EQ(grid.elevation.view.dim[1], channels);
        for (std::size_t i = 0; i < elevationRows; ++i)
            for (std::size_t j = 0; j < azimuthRows; ++j) {
                // Rows span z from -1 to 1 inclusive in equal steps, so the first and last rows
                // are the poles.
                const double z = 2.0 * static_cast<double>(i) / static_cast<double>(elevationRows - 1) - 1.0;
                // Azimuth runs from -pi to pi inclusive, so the first and last rows are the same
                // direction.
                const double phi = -std::numbers::pi + 2.0 * std::numbers::pi * static_cast<double>(j) /
                                                           static_cast<double>(azimuthRows - 1);
                // The clamp keeps rounding at z = +-1 from taking the square root of a tiny
                // negative value.
                const double s = std::sqrt(std::max(0.0, 1.0 - z * z));
                const auto y = arraysim::sn3d(order, {s * std::cos(phi), s * std::sin(phi), z});
                for (std::size_t a = 0; a < channels; ++a)
                    EXPECT_NEAR(grid.elevation(i, a) * grid.azimuth(j, a), y[a], 2e-6)
                        << "order " << order << " row " << i << "," << j << " channel " << a;
            }
    }
}

TEST(SphericalHarmonicGrid, FirstAndLastAzimuthRowsCoincide)
{
    const tavrin::Spherharm grid(5);
    const std::size_t last = grid.azimuth.view.dim[0] - 1;
    // At order 5 there are 36 channels, all compared across the seam at -pi and pi.
    for (std::size_t a = 0; a < 36; ++a) EXPECT_NEAR(grid.azimuth(0, a), grid.azimuth(last, a), 1e-6f) << a;
}

TEST(TimeSmoother, CoefficientAsWrittenWithZeroTables)
{
    const tavrin::TimeSmoother2 smoother(37, 16, 48000.0f, 0.05f);
    // Exact equality: the constructor must evaluate this same float expression.
    EXPECT_EQ(smoother.coefficient, std::exp(-36.0f / (0.05f * 48000.0f)));
    EXPECT_EQ(smoother.lastLevel, std::vector<float>(37, 0.0f));
    EXPECT_EQ(smoother.lastValue, std::vector<float>(37 * 16, 0.0f));
    // No smoothing time, no rate or no rows: no smoothing (never a coefficient above 1).
    EXPECT_EQ(tavrin::TimeSmoother2(37, 16, 48000.0f, 0.0f).coefficient, 0.0f);
    EXPECT_EQ(tavrin::TimeSmoother2(37, 16, 0.0f, 0.05f).coefficient, 0.0f);
    EXPECT_EQ(tavrin::TimeSmoother2(0, 16, 48000.0f, 0.05f).coefficient, 0.0f);
}

}  // namespace
