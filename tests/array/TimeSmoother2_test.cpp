// The band matrix smoother against the level-weighted average written out over every float.

#include "array/TimeSmoother2.h"
#include "dsp/Blend.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// The average over all `cols` floats, as if nothing were skipped.
void smoothEverything(float coefficient, float& lastLevel, std::vector<float>& last, float level, std::vector<float>& matrix)
{
    float s = (1.0f - coefficient) * level + coefficient * lastLevel;
    if (s == 0.0f) s = 1.0f;
    for (std::size_t i = 0; i < matrix.size(); ++i)
        matrix[i] = coefficient * lastLevel / s * last[i] + (1.0f - coefficient) * level / s * matrix[i];
    last = matrix;
    lastLevel = level;
}

struct SmoothedFrame {
    std::size_t used;  // leading floats of the new matrix that may be non-zero
    float level;
};

// A band whose non-zero part grows, shrinks and vanishes: the old values beyond a shrunken part
// keep decaying with the average instead of freezing, and nothing beyond stays non-zero.
TEST(TimeSmoother, SkippingFloatsThatAreZeroInBothMatricesChangesNoAverage)
{
    const unsigned seed = 1214;
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    const std::size_t rows = 3, cols = 12, band = 1;
    tavrin::TimeSmoother2 smoother(rows, cols, 1000.0f, 0.01f);
    ASSERT_GT(smoother.coefficient, 0.0f);
    float referenceLevel = 0.0f;
    std::vector<float> reference(cols, 0.0f);

    const SmoothedFrame frames[] = {{4, 1.0f}, {12, 0.5f}, {5, 2.0f}, {0, 0.0f}, {0, 0.0f}, {9, 1e-3f}, {3, 1e30f}};
    for (std::size_t f = 0; f < std::size(frames); ++f) {
        std::vector<float> matrix(cols, 0.0f);
        for (std::size_t i = 0; i < frames[f].used; ++i) matrix[i] = normal(random);
        std::vector<float> expected = matrix;
        smoothEverything(smoother.coefficient, referenceLevel, reference, frames[f].level, expected);

        EXPECT_NO_ALLOCATION(smoother.smooth(band, frames[f].level, matrix.data(), frames[f].used));
        for (std::size_t i = 0; i < cols; ++i) {
            EXPECT_NEAR(matrix[i], expected[i], 1e-6f * (1.0f + std::fabs(expected[i]))) << "seed " << seed << " frame " << f << " float " << i;
            EXPECT_EQ(smoother.value(band)[i], matrix[i]) << "frame " << f << " float " << i;
        }
        EXPECT_EQ(smoother.lastLevel[band], frames[f].level);
    }
    for (std::size_t r : {0u, 2u})
        for (std::size_t i = 0; i < cols; ++i) EXPECT_EQ(smoother.value(r)[i], 0.0f) << "other band " << r;

    smoother.reset(band);
    EXPECT_EQ(smoother.lastLevel[band], 0.0f);
    for (std::size_t i = 0; i < cols; ++i) EXPECT_EQ(smoother.value(band)[i], 0.0f);
}

// The band blends the floats its solve writes as it writes them, with the smoother's weights,
// and leaves the rest to finishSmoothing: together the bits of smooth().
TEST(TimeSmoother, BlendingTheLeadingFloatsOutsideThenFinishingEqualsSmoothing)
{
    const unsigned seed = 1219;
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    const std::size_t rows = 2, cols = 12, band = 1;
    tavrin::TimeSmoother2 whole(rows, cols, 1000.0f, 0.01f), split(rows, cols, 1000.0f, 0.01f);
    const SmoothedFrame frames[] = {{4, 1.0f}, {12, 0.5f}, {5, 2.0f}, {0, 0.0f}, {9, 1e-3f}, {3, 1e30f}, {7, 0.25f}};
    for (std::size_t f = 0; f < std::size(frames); ++f) {
        const std::size_t used = frames[f].used;
        std::vector<float> a(cols, 0.0f);
        for (std::size_t i = 0; i < used; ++i) a[i] = normal(random);
        std::vector<float> b = a;
        whole.smooth(band, frames[f].level, a.data(), used);

        const tavrin::TimeSmoother2::Weights w = split.weights(band, frames[f].level);
        tavrin::blas::saxpbyAndKeep(used, w.remembered, split.value(band), w.fresh, b.data());
        EXPECT_NO_ALLOCATION(split.finishSmoothing(band, frames[f].level, b.data(), used));
        for (std::size_t i = 0; i < cols; ++i) {
            ASSERT_EQ(b[i], a[i]) << "seed " << seed << " frame " << f << " float " << i;
            ASSERT_EQ(split.value(band)[i], whole.value(band)[i]) << "frame " << f << " float " << i;
        }
        EXPECT_EQ(split.lastLevel[band], whole.lastLevel[band]);
        EXPECT_EQ(split.inUse[band], whole.inUse[band]);
    }
}

}  // namespace
