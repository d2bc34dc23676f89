/*
 * Checks four segment filter tables, each a three-index view of segments by 4 rows by (order+1)^2
 * channels over a flat float buffer. SegmentTable ties each view to its buffer, segment count and
 * order. rowTimes multiplies one row of one segment by the real spherical-harmonic vector of a
 * direction, so row 0 gives the segment's window gain and rows 1 to 3 its first-order output. The
 * tests check the layout, spot values of the order-2 table, the plane-wave and partition
 * properties, and that each window peaks in its own sector.
 */
#include "array/segmentfilters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "SphericalHarmonics.h"

namespace {

struct SegmentTable {
    std::string name;
    const tavrin::mtrixref<const float, 3>& view;
    const float* storage;
    std::size_t segments;
    int order;
};

const std::vector<SegmentTable>& tables()
{
    static const std::vector<SegmentTable> all = {{"2_4", tavrin::segmentfilter_2_4, tavrin::buf_2_4, 4, 2},
                                                  {"3_6", tavrin::segmentfilter_3_6, tavrin::buf_3_6, 6, 3},
                                                  {"4_6", tavrin::segmentfilter_4_6, tavrin::buf_4_6, 6, 4},
                                                  {"5_8", tavrin::segmentfilter_5_8, tavrin::buf_5_8, 8, 5}};
    return all;
}

// The channel count comes from y.size(), so y must have the table's (order+1)^2 entries, e.g. 16
// for order 3.
double rowTimes(const SegmentTable& t, std::size_t s, std::size_t row, const std::vector<double>& y)
{
    double sum = 0.0;
    for (std::size_t c = 0; c < y.size(); ++c) sum += t.view(s, row, c) * y[c];
    return sum;
}

TEST(SegmentFilters, ViewsCoverTheirTablesAsSegmentsByFourRowsByChannels)
{
    for (const auto& t : tables()) {
        const std::size_t channels = static_cast<std::size_t>((t.order + 1) * (t.order + 1));
        EXPECT_EQ(t.view.data, t.storage) << t.name;
        EXPECT_EQ(t.view.dim[0], t.segments) << t.name;
        EXPECT_EQ(t.view.dim[1], 4u) << t.name;
        EXPECT_EQ(t.view.dim[2], channels) << t.name;
        // Row-major layout: element (s, r, c) sits at (s*4 + r)*channels + c, so for order 2 (9
        // channels), (1, 2, 3) is at 6*9 + 3 = 57.
        EXPECT_EQ(&t.view(1, 2, 3), t.storage + (1 * 4 + 2) * channels + 3) << t.name;
    }
}

TEST(SegmentFilters, FirstOrderTwoSegmentHasTheProductsValues)
{
    // The values are rounded to four decimals, hence the 0.00005 tolerance.
    const double expected[4][9] = {{0.2500, -0.3253, -0.3253, -0.3253, 0, 0, 0, 0, 0},
                                   {-0.1084, 0.2500, 0, 0, -0.1878, -0.1878, 0.1084, 0, 0.1878},
                                   {-0.1084, 0, 0.2500, 0, 0, -0.1878, -0.2169, -0.1878, 0},
                                   {-0.1084, 0, 0, 0.2500, -0.1878, 0, 0.1084, -0.1878, -0.1878}};
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 9; ++c)
            EXPECT_NEAR(tavrin::segmentfilter_2_4(0, r, c), expected[r][c], 0.00005) << r << "," << c;
    // Row 0 of segments 1..3: 0.25 W and +-0.3253 on Y, Z, X in the product's sign patterns.
    const double signs[3][3] = {{1, -1, 1}, {-1, 1, 1}, {1, 1, -1}};
    for (std::size_t s = 1; s < 4; ++s) {
        EXPECT_NEAR(tavrin::segmentfilter_2_4(s, 0, 0), 0.25, 0.00005);
        for (std::size_t c = 1; c < 4; ++c)
            EXPECT_NEAR(tavrin::segmentfilter_2_4(s, 0, c), 0.3253 * signs[s - 1][c - 1], 0.00005) << s << "," << c;
        // Row 0 of segments 1 to 3 has no weight on the second-order channels 4 to 8.
        for (std::size_t c = 4; c < 9; ++c) EXPECT_NEAR(tavrin::segmentfilter_2_4(s, 0, c), 0.0, 1e-6);
    }
}

// For a plane wave from v each segment yields a plane wave from v weighted by its window
// g_s(v) (read from the W row), and the windows of a table sum to 1.
TEST(SegmentFilters, EachSegmentTurnsAPlaneWaveIntoTheSameWaveWeightedByItsWindow)
{
    const auto directions = arraysim::spiralDirections(300);
    for (const auto& t : tables()) {
        for (const auto& v : directions) {
            // The order matches the table, so rowTimes covers all of its channels.
            const auto y = arraysim::sn3d(t.order, v);
            double windowSum = 0.0;
            for (std::size_t s = 0; s < t.segments; ++s) {
                const double g = rowTimes(t, s, 0, y);
                windowSum += g;
                // Rows 1, 2 and 3 follow the channel order Y, Z, X, so they pair with v[1], v[2]
                // and v[0].
                EXPECT_NEAR(rowTimes(t, s, 1, y), g * v[1], 1e-5) << t.name << " segment " << s;
                EXPECT_NEAR(rowTimes(t, s, 2, y), g * v[2], 1e-5) << t.name << " segment " << s;
                EXPECT_NEAR(rowTimes(t, s, 3, y), g * v[0], 1e-5) << t.name << " segment " << s;
            }
            EXPECT_NEAR(windowSum, 1.0, 1e-5) << t.name;
        }
    }
}

TEST(SegmentFilters, SegmentsOfEachTableSumToTheFirstOrderPart)
{
    for (const auto& t : tables())
        for (std::size_t r = 0; r < 4; ++r)
            for (std::size_t c = 0; c < t.view.dim[2]; ++c) {
                double sum = 0.0;
                for (std::size_t s = 0; s < t.segments; ++s) sum += t.view(s, r, c);
                // Summed over segments, each of the first four rows is the unit row of its own
                // channel and zero on every higher-order channel, so the segments split the
                // first-order part without adding anything to other channels.
                EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-5) << t.name << " row " << r << " channel " << c;
            }
}

// Each window is a sector beam: it is largest towards its own centre and its centre is
// where no other window of the table is larger.
TEST(SegmentFilters, EachWindowPeaksInItsOwnSector)
{
    // This set is denser than the 300 above, to locate each window's peak direction more finely.
    const auto directions = arraysim::spiralDirections(2000);
    for (const auto& t : tables()) {
        std::vector<arraysim::Vec3> peak(t.segments);
        // Starting at -1e9 makes the first direction always set both best and peak.
        std::vector<double> best(t.segments, -1e9);
        for (const auto& v : directions) {
            const auto y = arraysim::sn3d(t.order, v);
            for (std::size_t s = 0; s < t.segments; ++s)
                if (const double g = rowTimes(t, s, 0, y); g > best[s]) {
                    best[s] = g;
                    peak[s] = v;
                }
        }
        for (std::size_t s = 0; s < t.segments; ++s) {
            const auto y = arraysim::sn3d(t.order, peak[s]);
            for (std::size_t other = 0; other < t.segments; ++other) {
                if (other == s) continue;
                // The comparison is strict: at its own peak, every other window of the table is
                // smaller.
                EXPECT_GT(best[s], rowTimes(t, other, 0, y)) << t.name << " segment " << s;
            }
            for (std::size_t other = 0; other < s; ++other) {
                // This is the cosine of the angle between two peaks, and below 0.5 means more than
                // 60 degrees apart; looping only over other < s checks each pair once.
                const double cosine = peak[s][0] * peak[other][0] + peak[s][1] * peak[other][1] + peak[s][2] * peak[other][2];
                EXPECT_LT(cosine, 0.5) << t.name << ": segments " << s << " and " << other << " point the same way";
            }
        }
    }
}

}  // namespace
