// The four-vector transposed product against the two-vector one it stands for: the same bits
// for every size (1 to 84 rows and columns, every register width and tail of both the 8- and the
// 16-lane forms), nothing written past the columns.

#include "dsp/Blas.h"
#include "dsp/TransposedProducts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(TransposedProducts, FourVectorsGetTheBitsOfTwoPairsThroughSgemvT2AndNothingPastTheirColumns)
{
    const std::uint64_t seed = 0x7e4;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 engine(seed);
    std::normal_distribution<float> gauss;
    const auto values = [&](std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = gauss(engine);
        return v;
    };
    const std::vector<std::size_t> sizes{0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 25, 31, 32, 33, 36, 40, 41, 47, 48, 49, 84};
    constexpr float guard = -7.0f;
    for (std::size_t rows : sizes)
        for (std::size_t cols : sizes) {
            const std::size_t lda = cols + 3;
            const auto a = values(std::max<std::size_t>(rows, 1) * lda);
            std::array<std::vector<float>, 4> x, y, expected;
            for (std::size_t i = 0; i < 4; ++i) {
                x[i] = values(rows);
                y[i].assign(cols + 8, guard);
                expected[i].assign(cols + 8, guard);
            }
            tavrin::blas::sgemvT4(rows, cols, a.data(), lda, {x[0].data(), x[1].data(), x[2].data(), x[3].data()},
                                  {y[0].data(), y[1].data(), y[2].data(), y[3].data()});
            for (std::size_t i = 0; i < 4; i += 2)
                tavrin::blas::sgemvT2(rows, cols, a.data(), lda, x[i].data(), x[i + 1].data(), expected[i].data(),
                                      expected[i + 1].data());
            for (std::size_t i = 0; i < 4; ++i)
                for (std::size_t j = 0; j < cols + 8; ++j) {
                    // Bit patterns, so that a zero of the other sign would count as a difference.
                    std::uint32_t got, want;
                    std::memcpy(&got, &y[i][j], sizeof got);
                    std::memcpy(&want, &expected[i][j], sizeof want);
                    ASSERT_EQ(got, want) << rows << " x " << cols << ", vector " << i << ", element " << j;
                }
        }
}

}  // namespace
