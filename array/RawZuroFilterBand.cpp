// One band of the parametric stage. With y the band's reliable channels (nb of them), C the
// model covariance of the waves found in the band's bins (sum of w^2 Y(u) Y(u)^T), D the band's
// noise weights and lambda = 0.01 trace(D C_ll D) / nb, every channel is estimated as
// C_fl (C_ll + lambda D^-2)^-1 y, with the matrix averaged over frames by band level.

#include "array/RawZuroFilter.h"
#include "array/RawZuroFrameGeometry.h"

#include "array/BandModel.h"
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

void writeRecord(Dir& record, std::size_t bin, const DirectionWeights& w, const DirectionVectors& u, std::int32_t count) noexcept
{
    if (bin >= record.bins()) return;
    std::memcpy(record.weights.view.row(bin), w.data(), sizeof(float) * 16);
    std::memcpy(&record.directions.view(bin, 0, 0), u.data(), sizeof(float) * 48);
    record.counts.view(bin) = count;
}

// Smooths the band's new solution with the previous frames' (weights proportional to level) and
// remembers it.
void smooth(TimeSmoother2& smoother, std::size_t band, float level, float* matrix, std::size_t size) noexcept
{
    const float alpha = smoother.coefficient;
    const float previous = smoother.lastLevel[band];
    float s = (1.0f - alpha) * level + alpha * previous;
    if (s == 0.0f) s = 1.0f;
    blas::saxpby(size, alpha * previous / s, smoother.value(band), (1.0f - alpha) * level / s, matrix);
    smoother.lastLevel[band] = level;
    std::memcpy(smoother.value(band), matrix, sizeof(float) * size);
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
        z.smoother.lastLevel[b] = 0.0f;
        std::fill(smoothed, smoothed + matrixSize, 0.0f);
        std::fill(matrix, matrix + matrixSize, 0.0f);
    } else if (nb > 0) {
        // Whitened, loaded model covariance P = D C_ll D + loading, and its solve.
        const float* d = &z.noiseWeights.view(b, 0);
        float* p = &z.modelCovariance.view(b, 0, 0);
        for (std::size_t i = 0; i < nb; ++i) {
            float* row = matrix + i * m;
            for (std::size_t j = 0; j < m; ++j) row[j] *= d[i];
            blas::vmul(row, d, p + i * nb, nb);
        }
        float trace = 0.0f;
        for (std::size_t i = 0; i < nb; ++i) trace += p[i * nb + i];
        trace /= static_cast<float>(nb);
        if (trace == 0.0f) trace = 1.0f;
        for (std::size_t i = 0; i < nb; ++i) p[i * nb + i] += z.diagonalLoading * trace;

        const mtrixref<float, 2> factor{p, {nb, nb}};
        if (cholesky_notemplate(factor) == CholeskyStatus::ok) {
            elim_notemplate_vec(factor, {matrix, {nb, m}});
            smooth(z.smoother, b, level, matrix, matrixSize);
        } else {
            // Keep the band's last good solution (zero before the first).
            std::memcpy(matrix, smoothed, sizeof(float) * matrixSize);
        }
    }

    // Apply: R[k] = upmix * (D y[k]) over the reliable channels; channels 0..3 stay direct.
    float* upmix = &z.upmixMatrices.view(b, 0, 0);
    blas::mtrans(matrix, m, upmix, nb, m, nb);
    const cmtrixref<float, 2> weighted = z.weightedView();
    const float* d = &z.noiseWeights.view(b, 0);
    for (std::size_t k = lo; k < hi; ++k) {
        float* wRe = weighted.re + k * weighted.stride[0];
        float* wIm = weighted.im + k * weighted.stride[0];
        blas::vmul(g.yRe + k * m, d, wRe, nb);
        blas::vmul(g.yIm + k * m, d, wIm, nb);
        float* rRe = g.rRe + k * m;
        float* rIm = g.rIm + k * m;
        // upmix * w, read along the rows of the solution it transposes.
        blas::sgemvT2(nb, m, matrix, m, wRe, wIm, rRe, rIm);
        const std::size_t direct = std::min<std::size_t>(4, m);
        for (std::size_t c = 0; c < direct; ++c) {
            rRe[c] = c < nb ? g.yRe[k * m + c] : 0.0f;
            rIm[c] = c < nb ? g.yIm[k * m + c] : 0.0f;
        }
    }
    if (z.pool != nullptr) z.pool->logEvent(EventLog::mark);
}

}  // namespace tavrin
