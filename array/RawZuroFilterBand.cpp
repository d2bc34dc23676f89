// One band of the parametric stage. With y the band's reliable channels (nb of them), C the
// model covariance of the waves found in the band's bins (sum of w^2 Y(u) Y(u)^T), D the band's
// noise weights and lambda = 0.01 trace(D C_ll D) / nb, every channel is estimated as
// C_fl (C_ll + lambda D^-2)^-1 y, with the matrix averaged over frames by band level.

#include "array/RawZuroFilter.h"
#include "array/RawZuroFrameGeometry.h"

#include "array/SteeringVector.h"
#include "array/direst.h"
#include "dsp/Blas.h"
#include "dsp/cholesky.h"
#include "graph/EventLog.h"
#include "graph/ParPool.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tavrin {

namespace {

// The band's model sum over its bins' directions of S[d] S[d]^T, rows below nb, built on the
// stack with rows padded to whole vector registers (so no product ends in a scalar tail) and
// copied into binMatrices once the band is done. Steering vectors of several bins are collected
// and added in one rank-k update: the same additions in the same order as bin by bin, with the
// model's rows loaded and stored once per batch instead of once per bin.
class BandModel {
public:
    BandModel(std::size_t channels, std::size_t reliable) noexcept
        : m(channels), nb(reliable), stride((channels + 7) / 8 * 8)
    {
        std::fill(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(nb * stride), 0.0f);
        std::fill(steering.begin(), steering.end(), 0.0f);
    }
    // Room for the next bin's up to 16 steering vectors (rows of `stride` floats, padding 0);
    // adds the collected ones first when there is not.
    [[nodiscard]] float* nextRows() noexcept
    {
        if (collected + maxDirections > batch) flush();
        return steering.data() + collected * stride;
    }
    [[nodiscard]] std::size_t rowStride() const noexcept { return stride; }
    // The last nextRows() received `count` vectors.
    void collect(std::size_t count) noexcept { collected += count; }

    // Adds what was collected, then copies rows below nb into the M x M matrix (row length M);
    // the rows from nb on are left alone.
    void finishInto(float* matrix) noexcept
    {
        flush();
        for (std::size_t i = 0; i < nb; ++i) {
            float* row = matrix + i * m;
            std::memcpy(row, model.data() + i * stride, sizeof(float) * m);
            // The part left of the computed columns, from the symmetric element (same products,
            // same order, so the same bits).
            for (std::size_t j = 0; j < firstColumn(i); ++j) row[j] = model[j * stride + i];
        }
    }

private:
    // C[i][j] += sum_d S[d][i] S[d][j] for i < nb: the rank-k update sgemm computes from the
    // transposed vectors, run along C's rows straight from S.
    // The nb x nb block is symmetric: each group of rows starts at the register boundary at or
    // below its first row, so a little over half of that block is computed.
    void flush() noexcept
    {
        if (collected == 0) return;
        for (std::size_t i = 0; i < nb; i += rowGroup) {
            const std::size_t rows = std::min(rowGroup, nb - i), j = firstColumn(i);
            blas::sgemmAtB(rows, stride - j, collected, 1.0f, steering.data() + i, stride, steering.data() + j, stride,
                           1.0f, model.data() + i * stride + j, stride);
        }
        collected = 0;
    }
    static constexpr std::size_t firstColumn(std::size_t row) noexcept { return row / 8 * 8; }

    static constexpr std::size_t rowGroup = 4;  // rows per product, as the product runs them
    static constexpr std::size_t widest = 40;  // 36 channels padded to whole registers
    static constexpr std::size_t batch = 4 * maxDirections;
    std::size_t m, nb, stride;
    std::size_t collected = 0;
    std::array<float, widest * widest> model;
    std::array<float, batch * widest> steering;
};

void writeRecord(Dir& record, std::size_t bin, const DirectionWeights& w, const DirectionVectors& u, std::int32_t count) noexcept
{
    if (bin >= record.bins()) return;
    std::memcpy(record.weights.view.row(bin), w.data(), sizeof(float) * 16);
    std::memcpy(&record.directions.view(bin, 0, 0), u.data(), sizeof(float) * 48);
    record.counts.view(bin) = count;
}

// Scales the model's rows below nb by D (matrix, rows of m) and builds from them the whitened,
// loaded model covariance P = D C_ll D + loading (nb x nb, row length nb), with the loading
// `diagonalLoading` times P's mean diagonal (or times 1 when that is 0). One pass per row.
void whitenAndLoad(float* matrix, std::size_t m, const float* d, std::size_t nb, float diagonalLoading, float* p) noexcept
{
    for (std::size_t i = 0; i < nb; ++i) {
        float* row = matrix + i * m;
        float* whitened = p + i * nb;
        for (std::size_t j = 0; j < nb; ++j) {
            row[j] *= d[i];
            whitened[j] = row[j] * d[j];
        }
        for (std::size_t j = nb; j < m; ++j) row[j] *= d[i];
    }
    float trace = 0.0f;
    for (std::size_t i = 0; i < nb; ++i) trace += p[i * nb + i];
    trace /= static_cast<float>(nb);
    if (trace == 0.0f) trace = 1.0f;
    for (std::size_t i = 0; i < nb; ++i) p[i * nb + i] += diagonalLoading * trace;
}

// One bin of the apply, y and r split complex of m channels: w = D y over the reliable channels
// (kept in weightedSpectrum), r = upmix w above the direct channels, read along the rows of the
// solution it transposes (channels 0..3 would only be overwritten), and r = y below them.
void applyToBin(const float* solution, const float* d, std::size_t nb, std::size_t m, const float* yRe,
                const float* yIm, float* wRe, float* wIm, float* rRe, float* rIm) noexcept
{
    for (std::size_t j = 0; j < nb; ++j) {
        wRe[j] = yRe[j] * d[j];
        wIm[j] = yIm[j] * d[j];
    }
    const std::size_t direct = std::min<std::size_t>(4, m);
    if (m > direct) blas::sgemvT2(nb, m - direct, solution + direct, m, wRe, wIm, rRe + direct, rIm + direct);
    for (std::size_t c = 0; c < direct; ++c) {
        rRe[c] = c < nb ? yRe[c] : 0.0f;
        rIm[c] = c < nb ? yIm[c] : 0.0f;
    }
}

}  // namespace

void RawZuroFilter::encodeBand(const FrameGeometry& g, Zuro& z, std::size_t b) noexcept
{
    const std::size_t m = g.outputs;
    const std::size_t lo = std::min<std::size_t>(static_cast<std::size_t>(z.bandEdges[b]), g.usedBins);
    const std::size_t hi = std::min<std::size_t>(static_cast<std::size_t>(z.bandEdges[b + 1]), g.usedBins);
    const std::size_t nb = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(z.bandChannels[b], 0)), 0, m);
    const std::size_t matrixSize = m * m;

    // Direct encoding of the reliable channels and the band level.
    double energy = 0.0;
    for (std::size_t k = lo; k < hi; ++k) {
        g.encode(k, nb, g.yRe + k * m, g.yIm + k * m);
        if (nb > 0) energy += double(g.yRe[k * m]) * g.yRe[k * m] + double(g.yIm[k * m]) * g.yIm[k * m];
    }
    const float level = static_cast<float>(std::sqrt(energy));
    z.bandLevel[b] = level;

    float* matrix = &z.binMatrices.view(b, 0, 0);
    std::fill(matrix, matrix + matrixSize, 0.0f);
    BandModel model(m, nb);

    // Directions of every bin, accumulated into the model.
    for (std::size_t k = lo; k < hi; ++k) {
        DirectionWeights w;
        DirectionVectors u;
        const std::int32_t found = direst({g.yRe + k * m, g.yIm + k * m, {nb}, {1}}, 0.0f, w, u);
        if (frameRecord != nullptr) writeRecord(*frameRecord, k, w, u, found);
        if (found <= 0) continue;
        model.collect(steeringVectors(z.grid, m, w, u, static_cast<std::size_t>(found), model.nextRows(),
                                      model.rowStride()));
    }
    model.finishInto(matrix);

    float* smoothed = z.smoother.value(b);
    if (!std::isfinite(level)) {
        // A non-finite frame would poison the average until the next preparation.
        z.smoother.reset(b);
        std::fill(matrix, matrix + matrixSize, 0.0f);
    } else if (nb > 0) {
        float* p = &z.modelCovariance.view(b, 0, 0);
        whitenAndLoad(matrix, m, &z.noiseWeights.view(b, 0), nb, z.diagonalLoading, p);
        const mtrixref<float, 2> factor{p, {nb, nb}};
        if (cholesky_notemplate(factor) == CholeskyStatus::ok) {
            elim_notemplate_vec(factor, {matrix, {nb, m}});
            // Rows from nb on are 0 (the model fills only rows below nb).
            z.smoother.smooth(b, level, matrix, nb * m);
        } else {
            // Keep the band's last good solution (zero before the first).
            std::memcpy(matrix, smoothed, sizeof(float) * matrixSize);
        }
    }

    // Apply: R[k] = upmix * (D y[k]) over the reliable channels; channels 0..3 stay direct. The
    // upmix is the transpose of the solution's rows below nb, read from them in place (no
    // transposed copy is made: like the steering vectors, it would be written and never read).
    const cmtrixref<float, 2> weighted = z.weightedView();
    const float* d = &z.noiseWeights.view(b, 0);
    for (std::size_t k = lo; k < hi; ++k) {
        const std::size_t at = k * m, w = k * weighted.stride[0];
        applyToBin(matrix, d, nb, m, g.yRe + at, g.yIm + at, weighted.re + w, weighted.im + w, g.rRe + at, g.rIm + at);
    }
    if (z.pool != nullptr) z.pool->logEvent(EventLog::mark);
}

}  // namespace tavrin
