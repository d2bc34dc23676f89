/*
 * Checks the process-wide product map and its lookup function: the single record under id 2, its
 * 41-entry noise curve, insertion by subscript and lookup without insertion. All tests in the
 * process share the map, so the subscript test erases what it inserts, and the size checks of 1
 * elsewhere rely on that.
 */
#include "array/metadata.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using tavrin::productInfo;

TEST(ProductRecord, HoldsExactlyTheOrbiphonArrayUnderIdTwo)
{
    ASSERT_EQ(productInfo.size(), 1u);
    const auto found = productInfo.find(2);
    ASSERT_NE(found, productInfo.end());
    const auto& info = found->second;
    EXPECT_EQ(info.name, "orbiphon");
    EXPECT_EQ(info.capsuleCount, 84);
    // 0.0625 is exactly representable in float, so exact comparison holds.
    EXPECT_EQ(info.auxFloat, 0.0625f);
    EXPECT_EQ(info.auxInt, 24);
    EXPECT_DOUBLE_EQ(info.auxDouble, std::sqrt(4000.0));
    EXPECT_EQ(info.curveStepHz, 500.0);
    // 41 entries at 500 Hz steps cover 0 to 20000 Hz, entry i at i × 500 Hz, so index 33 is 16500
    // Hz.
    EXPECT_EQ(info.spectrumCurve.size(), 41u);
}

TEST(ProductRecord, NoiseCurveKeepsTheMeasuredEntries)
{
    const auto& curve = productInfo.find(2)->second.spectrumCurve;
    const std::pair<int, double> measured[] = {{0, 0.0},          {1, 6.26377e-06},  {2, 4.46682e-06},
                                               {4, 3.53787e-06},  {10, 3.16228e-06}, {20, 2.57105e-06},
                                               {30, 1.78967e-06}, {33, 1.73719e-06}, {40, 2.13796e-06}};
    // Exact comparison: the stored entries must be these same double literals.
    for (const auto& [index, value] : measured) EXPECT_EQ(curve[static_cast<std::size_t>(index)], value) << index;
}

TEST(ProductRecord, NoiseCurveFallsToItsMinimumAt16500HzThenRisesAlongLogLogLines)
{
    const auto& curve = productInfo.find(2)->second.spectrumCurve;
    // Index 0 holds 0.0 and is left out; the curve strictly falls from index 1 down to 33, then
    // strictly rises up to 40.
    for (std::size_t i = 1; i < 33; ++i) EXPECT_GT(curve[i], curve[i + 1]) << i;
    for (std::size_t i = 33; i < 40; ++i) EXPECT_LT(curve[i], curve[i + 1]) << i;
    // Between measured neighbours every entry lies on the straight line in log(value) over
    // log(frequency), to the 6 digits stored.
    const int anchors[] = {1, 2, 4, 10, 20, 30, 33, 40};
    for (std::size_t a = 0; a + 1 < std::size(anchors); ++a) {
        const int lo = anchors[a], hi = anchors[a + 1];
        for (int i = lo + 1; i < hi; ++i) {
            // Fraction of the way from lo to hi on the log-frequency axis, e.g. lo 4, hi 10, i 5:
            // ln(1.25)/ln(2.5) ≈ 0.244.
            const double f = (std::log(i) - std::log(lo)) / (std::log(hi) - std::log(lo));
            const double line = std::exp(std::log(curve[static_cast<std::size_t>(lo)]) +
                                         f * (std::log(curve[static_cast<std::size_t>(hi)]) -
                                              std::log(curve[static_cast<std::size_t>(lo)])));
            // A relative tolerance of 1e-5 matches rounding to six significant digits.
            EXPECT_NEAR(curve[static_cast<std::size_t>(i)] / line, 1.0, 1e-5) << i;
        }
    }
}

TEST(ProductRecord, SubscriptOfAnUnknownIdInsertsAnEmptyRecord)
{
    // The non-const subscript of a missing key inserts a default-constructed record.
    const auto& record = productInfo[7];
    EXPECT_EQ(productInfo.size(), 2u);
    EXPECT_EQ(record.capsuleCount, 0);
    EXPECT_TRUE(record.name.empty());
    EXPECT_TRUE(record.spectrumCurve.empty());
    EXPECT_EQ(record.curveStepHz, 0.0);
    productInfo.erase(7);  // leave the process's map as the program starts it
}

TEST(ProductRecord, LookupByRecordFunctionNeverInserts)
{
    EXPECT_EQ(tavrin::productRecord(2).capsuleCount, 84);
    EXPECT_EQ(tavrin::productRecord(-5).capsuleCount, 0);
    EXPECT_TRUE(tavrin::productRecord(3).name.empty());
    EXPECT_EQ(productInfo.size(), 1u);
}

}  // namespace
