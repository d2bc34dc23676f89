#pragma once
// The band's model sum over its bins' directions of S[d] S[d]^T, rows below nb, built on the
// stack with rows padded to whole vector registers (so no product ends in a scalar tail) and
// copied into binMatrices once the band is done. Steering vectors of several bins are collected
// and added in one rank-k update: the same additions in the same order as bin by bin, with the
// model's rows loaded and stored once per batch instead of once per bin.
//
// [any thread] One per band being encoded, on that thread's stack. No allocation.

#include "array/Zuro.h"
#include "dsp/RankUpdate.h"
#include "dsp/cholesky.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tavrin {

class BandModel {
public:
    // Vectors added per update at most: four bins' worth.
    static constexpr std::size_t batchRows = 4 * maxDirections;

    // The model's rows are not cleared: the first update starts them from 0.
    BandModel(std::size_t channels, std::size_t reliable) noexcept
        : m(channels), nb(reliable), stride((channels + 7) / 8 * 8), plan(nb, m, stride)
    {
        // The update reads whole rows; the steering vectors fill the first m floats of each. The
        // last register of each row, cleared whole (a fixed-size store, where the padding's own
        // length would take a call to memset per row), holds all of the padding.
        for (std::size_t row = 0; row < batchRows; ++row)
            std::fill_n(steering.begin() + static_cast<std::ptrdiff_t>((row + 1) * stride - 8), 8, 0.0f);
    }
    // Room for the next bin's up to 16 steering vectors (rows of `stride` floats, the M channels
    // to be written, then padding 0); adds the collected ones first when there is not.
    [[nodiscard]] float* nextRows() noexcept
    {
        if (collected + maxDirections > batchRows) flush();
        return steering.data() + collected * stride;
    }
    [[nodiscard]] std::size_t rowStride() const noexcept { return stride; }
    // The last nextRows() received `count` vectors.
    void collect(std::size_t count) noexcept { collected += count; }

    // Adds what was collected, then copies rows below nb into the M x M matrix (row length M);
    // the rows from nb on are left alone.
    void finishInto(float* matrix) noexcept;
    // finishInto with the band's whitening by its noise weights d (nb of them) in the same pass:
    // `rows` receives the nb rows of D C instead of C (row length M), and `whitened` the upper
    // triangle of the nb x nb block D C D, row by row, to be factored where it stands. The same
    // products as scaling the copied rows and then their block, so the same bits.
    void finishWhitenedInto(float* rows, const float* d, CholeskyFactor& whitened) noexcept;

    // Where the update starts computing row `row` of a model of m channels in rows of `stride`:
    // columns left of it are mirrored.
    [[nodiscard]] static constexpr std::size_t firstColumn(std::size_t row, std::size_t m, std::size_t stride) noexcept
    {
        return blas::rankUpdateFirstColumn(row / blas::rankUpdateRowGroup * blas::rankUpdateRowGroup, m, stride);
    }

private:
    void flush() noexcept;

    static constexpr std::size_t widest = blas::rankUpdateMaxWidth;  // 36 channels padded to whole registers
    std::size_t m, nb, stride;
    blas::RankUpdatePlan plan;  // the same for every batch
    std::size_t collected = 0;
    bool started = false;  // whether the model's rows hold a sum yet
    // Rows of whole registers start on register boundaries.
    alignas(64) std::array<float, widest * widest> model;
    alignas(64) std::array<float, batchRows * widest> steering;
};

}  // namespace tavrin
