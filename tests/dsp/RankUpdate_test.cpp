// The rank-k update writes exactly the registers its row groups own, each the ordered sum over
// the vectors (added to C or from 0), and nothing else of C (buffers sized exactly, so ASan sees
// any stray write).

#include "dsp/RankUpdate.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(RankUpdate, WritesEachRowGroupsRegistersWithTheSumOverTheVectorsAndNothingElse)
{
    const unsigned seed = 1414;
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    std::normal_distribution<float> gauss;
    struct Case {
        std::size_t m, rows, k;
    };
    // Row counts that give passes of one, two and three groups, with a last group of 1 to 4 rows.
    const Case cases[] = {{36, 36, 57}, {36, 25, 13}, {36, 34, 1}, {36, 2, 64}, {36, 13, 9}, {36, 30, 20},
                          {40, 40, 6},  {33, 31, 11}, {25, 25, 40}, {25, 23, 7}, {16, 16, 31}, {16, 9, 8},
                          {9, 9, 5},    {9, 5, 16},  {4, 4, 3},   {1, 1, 2}};
    // Adding to C, or starting from 0 with C's old values (NaN here) never read.
    for (const auto into : {tavrin::blas::RankUpdateInto::existing, tavrin::blas::RankUpdateInto::zero})
        for (const Case& c : cases) {
            const bool fromZero = into == tavrin::blas::RankUpdateInto::zero;
            SCOPED_TRACE(testing::Message() << "m " << c.m << ", rows " << c.rows << ", k " << c.k << ", from zero "
                                            << fromZero);
            const std::size_t width = (c.m + 7) / 8 * 8, lds = width + 3, ldc = width + 5;
            std::vector<float> s(c.k * lds, 0.0f);
            for (std::size_t p = 0; p < c.k; ++p)
                for (std::size_t j = 0; j < c.m; ++j) s[p * lds + j] = gauss(random);
            const float untouched = 1e30f, start = fromZero ? std::numeric_limits<float>::quiet_NaN() : 0.5f;
            std::vector<float> out(c.rows * ldc, untouched);
            for (std::size_t i = 0; i < c.rows; ++i)
                for (std::size_t j = tavrin::blas::rankUpdateFirstColumn(i / 4 * 4, c.m, width); j < width; ++j)
                    out[i * ldc + j] = start;
            std::vector<float> in = out;
            tavrin::blas::rankUpdateRows(c.rows, c.m, width, c.k, s.data(), lds, out.data(), ldc, into);

            for (std::size_t i = 0; i < c.rows; ++i) {
                const std::size_t first = tavrin::blas::rankUpdateFirstColumn(i / 4 * 4, c.m, width);
                const std::size_t end = first + 8 * tavrin::blas::rankUpdateRegisters(i / 4 * 4, c.m);
                ASSERT_LE(first, i);
                ASSERT_GE(end, c.m);
                ASSERT_LE(end, width);
                for (std::size_t j = 0; j < ldc; ++j) {
                    const float got = out[i * ldc + j];
                    if (j < first || j >= end) {
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(in[i * ldc + j]))
                            << "row " << i << " column " << j;
                        continue;
                    }
                    double exact = fromZero ? 0.0 : start, scale = fromZero ? 0.0 : start;
                    for (std::size_t p = 0; p < c.k; ++p) {
                        exact += double(s[p * lds + i]) * s[p * lds + j];
                        scale += std::abs(double(s[p * lds + i]) * s[p * lds + j]);
                    }
                    ASSERT_NEAR(got, exact, 1e-6 * scale + 1e-30) << "row " << i << " column " << j;
                }
            }
        }
}

}  // namespace
