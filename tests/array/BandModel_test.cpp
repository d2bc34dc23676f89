// The band model built from batches of steering vectors against one plain product over all of
// them: the update's tiling, its batching and the mirrored half must not change a bit.

#include "array/BandModel.h"

#include "dsp/Blas.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

struct Case {
    std::size_t m, nb;
    std::vector<std::size_t> vectorsPerBin;
};

// Each row of the finished model against sum_d S[d][i] S[d][j] from one sgemmAtB over every
// collected vector (the same multiply-adds in the same order, on the same CPU clone), and in
// double precision within float rounding; rows from nb on must be left alone.
void expectModelOfVectors(const Case& c, std::mt19937& random)
{
    std::normal_distribution<float> gauss;
    tavrin::BandModel model(c.m, c.nb);
    const std::size_t stride = model.rowStride();
    std::vector<float> all;  // every vector, rows of m
    for (const std::size_t count : c.vectorsPerBin) {
        float* rows = model.nextRows();
        for (std::size_t d = 0; d < count; ++d)
            for (std::size_t j = 0; j < c.m; ++j) all.push_back(rows[d * stride + j] = gauss(random));
        model.collect(count);
    }
    const float untouched = -7.0f;
    std::vector<float> matrix(c.m * c.m, untouched);
    model.finishInto(matrix.data());

    const std::size_t k = all.size() / c.m;
    std::vector<float> reference(c.nb * c.m, 1.0f);
    if (c.nb > 0) tavrin::blas::sgemmAtB(c.nb, c.m, k, 1.0f, all.data(), c.m, all.data(), c.m, 0.0f, reference.data(), c.m);
    for (std::size_t i = 0; i < c.m; ++i)
        for (std::size_t j = 0; j < c.m; ++j) {
            const float got = matrix[i * c.m + j];
            if (i >= c.nb) {
                ASSERT_EQ(got, untouched) << "row " << i << " column " << j;
                continue;
            }
            ASSERT_EQ(got, reference[i * c.m + j]) << "row " << i << " column " << j;
            double exact = 0.0, scale = 0.0;
            for (std::size_t d = 0; d < k; ++d) {
                exact += double(all[d * c.m + i]) * all[d * c.m + j];
                scale += std::abs(double(all[d * c.m + i]) * all[d * c.m + j]);
            }
            ASSERT_NEAR(got, exact, 1e-6 * (scale + 1.0)) << "row " << i << " column " << j;
        }
}

TEST(BandModel, EqualsOnePlainProductOverAllItsVectorsBitForBit)
{
    const unsigned seed = 20261214;
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    const std::vector<std::size_t> manyBins{12, 16, 9, 16, 16, 3, 0, 14, 11, 16, 7, 16, 1, 15};
    const Case cases[] = {
        {36, 36, manyBins},               // several batches, every row group of the widest model
        {36, 25, manyBins},               // a lone last row paired with a narrow group
        {36, 33, {16, 5}},                // a single row in the last group
        {36, 9, {2, 16, 16, 16, 16, 4}},  // batches filled exactly
        {36, 1, {7}},
        {36, 0, {5}},
        {25, 25, manyBins},  // order 4: width 32
        {25, 22, {13, 13}},
        {16, 16, {16, 16, 16, 16, 16}},
        {16, 15, {1}},
        {9, 9, {3, 8}},
        {9, 6, {16}},
        {4, 4, {2, 3}},
        {4, 3, {16, 16, 16, 16, 16}},
        {36, 36, {}},  // no directions found: all zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "m " << c.m << ", nb " << c.nb);
        expectModelOfVectors(c, random);
    }
}

// The whitened finish against the plain one scaled afterwards, as the band used to: rows D C, and
// the block D C D as the factor reads it, (C[r][i] d[r]) d[i] from the lower triangle, bit for bit.
TEST(BandModel, FinishesWhitenedWithTheBitsOfScalingTheFinishedModel)
{
    const unsigned seed = 20261215;
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    std::normal_distribution<float> gauss;
    std::uniform_real_distribution<float> weight(0.1f, 3.0f);
    const std::pair<std::size_t, std::size_t> shapes[] = {{36, 36}, {36, 25}, {36, 9}, {36, 1}, {25, 25},
                                                          {25, 16}, {16, 16}, {9, 9},   {9, 4},  {4, 4}};
    for (const auto& [m, nb] : shapes) {
        SCOPED_TRACE(testing::Message() << "m " << m << ", nb " << nb);
        tavrin::BandModel plain(m, nb), whitened(m, nb);
        for (const std::size_t count : {16u, 9u, 16u, 16u, 16u, 3u}) {
            float* a = plain.nextRows();
            float* b = whitened.nextRows();
            for (std::size_t d = 0; d < count; ++d)
                for (std::size_t j = 0; j < m; ++j) a[d * plain.rowStride() + j] = b[d * whitened.rowStride() + j] = gauss(random);
            plain.collect(count);
            whitened.collect(count);
        }
        std::vector<float> d(m);
        for (float& v : d) v = weight(random);
        const float untouched = -7.0f;
        std::vector<float> c(m * m, untouched), scaled(m * m, untouched);
        plain.finishInto(c.data());
        tavrin::CholeskyFactor block(nb);
        whitened.finishWhitenedInto(scaled.data(), d.data(), block);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < m; ++j)
                ASSERT_EQ(scaled[i * m + j], i < nb ? c[i * m + j] * d[i] : untouched) << "row " << i << " column " << j;
        for (std::size_t i = 0; i < nb; ++i)
            for (std::size_t r = i; r < nb; ++r)
                ASSERT_EQ(block.upperRow(i)[r], c[r * m + i] * d[r] * d[i]) << "block row " << r << " column " << i;
    }
}

TEST(BandModel, CollectsAndFinishesWithoutAllocating)
{
    std::vector<float> matrix(36 * 36);
    const std::vector<float> weights(36, 2.0f);
    std::vector<float> whitened(36 * 36);
    EXPECT_NO_ALLOCATION({
        tavrin::BandModel model(36, 36);
        for (int bin = 0; bin < 9; ++bin) {
            float* rows = model.nextRows();
            for (std::size_t j = 0; j < 16 * model.rowStride(); ++j)
                if (j % model.rowStride() < 36) rows[j] = 0.25f;
            model.collect(16);
        }
        model.finishInto(matrix.data());
        tavrin::BandModel again(36, 36);
        float* rows = again.nextRows();
        for (std::size_t j = 0; j < 36; ++j) rows[j] = 0.5f;
        again.collect(1);
        tavrin::CholeskyFactor block(36);
        again.finishWhitenedInto(whitened.data(), weights.data(), block);
    });
    EXPECT_EQ(matrix[5 * 36 + 30], 9 * 16 * 0.0625f);
    EXPECT_EQ(whitened[5 * 36 + 30], 0.5f);
}

}  // namespace
