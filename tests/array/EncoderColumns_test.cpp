// The streamed copy of the encoding matrices holds, bin by bin and capsule by capsule, exactly
// the rows a frame reads from that bin, padded with zeros to whole groups of 4.

#include "array/EncoderColumns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(EncoderColumns, HoldEachBinsReadRowsByCapsuleWithZeroPadding)
{
    // 8 bins of 9 x 3 matrices; a band plan over the first 5 bins: band 0 (bins 0-1) reads 1 row,
    // band 1 (bins 2-4) 7 rows; bins 5-7 lie above it and read all 9.
    const std::size_t bins = 8, m = 9, q = 3;
    tavrin::Zuro zuro;
    zuro.binBands = {0, 0, 1, 1, 1};
    zuro.bandCount = 2;
    zuro.bandEdges = {0, 2, 5};
    zuro.bandChannels = {1, 7};
    std::vector<float> matrices(2 * bins * m * q);
    for (std::size_t i = 0; i < matrices.size(); ++i) matrices[i] = 1.0f + static_cast<float>(i);

    const auto columns = tavrin::EncoderColumns::of(matrices, bins, m, q, &zuro);
    ASSERT_EQ(columns.bins(), bins);
    // Bins read with fewer than fewestColumnRows rows use the row-major matrices and hold none.
    const std::vector<std::size_t> held{0, 0, 8, 8, 8, 12, 12, 12};
    const std::vector<std::size_t> read{1, 1, 7, 7, 7, 9, 9, 9};
    for (std::size_t k = 0; k < bins; ++k) {
        ASSERT_EQ(columns.rows(k), held[k]) << "bin " << k;
        for (std::size_t c = 0; c < q; ++c)
            for (std::size_t r = 0; r < held[k]; ++r) {
                const float* column = columns.data.data() + columns.offsets[k] + c * 2 * held[k];
                const bool stored = r < read[k];
                const float re = stored ? matrices[(k * m + r) * q + c] : 0.0f;
                const float im = stored ? matrices[bins * m * q + (k * m + r) * q + c] : 0.0f;
                EXPECT_EQ(column[r], re) << "bin " << k << ", capsule " << c << ", row " << r;
                EXPECT_EQ(column[held[k] + r], im) << "bin " << k << ", capsule " << c << ", row " << r;
            }
    }
    EXPECT_EQ(columns.data.size(), columns.offsets[bins]);
    // Register loads of a column never straddle two cache lines.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(columns.data.data()) % 64, 0u);

    // Without a band plan every bin is read with all rows; mismatched matrices give nothing.
    const auto plain = tavrin::EncoderColumns::of(matrices, bins, m, q, nullptr);
    for (std::size_t k = 0; k < bins; ++k) EXPECT_EQ(plain.rows(k), 12u) << "bin " << k;
    EXPECT_EQ(tavrin::EncoderColumns::of(matrices, bins + 1, m, q, &zuro).bins(), 0u);
}

}  // namespace
