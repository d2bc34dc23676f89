// One band of the parametric stage. With y the band's reliable channels (nb of them), C the
// model covariance of the waves found in the band's bins (sum of w^2 Y(u) Y(u)^T), D the band's
// noise weights and lambda = 0.01 trace(D C_ll D) / nb, every channel is estimated as
// C_fl (C_ll + lambda D^-2)^-1 y, with the matrix averaged over frames by band level.

#include "array/RawZuroFilter.h"
#include "array/RawZuroFrameGeometry.h"

#include "array/BandModel.h"
#include "array/SteeringVector.h"
#include "array/direst.h"
#include "array/tables.h"
#include "dsp/Blas.h"
#include "dsp/TransposedProducts.h"
#include "dsp/cholesky.h"
#include "graph/EventLog.h"
#include "graph/HotLoop.h"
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

// Loads the whitened block's diagonal with `diagonalLoading` times its mean diagonal (or times 1
// when that is 0). Out of the CPU clones, where the product and the sum would be contracted into
// one multiply-add and round differently on each CPU level.
void loadDiagonal(CholeskyFactor& whitened, float diagonalLoading) noexcept
{
    const std::size_t nb = whitened.order();
    float trace = 0.0f;
    for (std::size_t i = 0; i < nb; ++i) trace += whitened.upperRow(i)[i];
    trace /= static_cast<float>(nb);
    if (trace == 0.0f) trace = 1.0f;
    for (std::size_t i = 0; i < nb; ++i) whitened.upperRow(i)[i] += diagonalLoading * trace;
}

// Asks for the floats at p (to be written) to be brought into the caches. The band's solution and
// the smoother's memory of it (10 KB at order 5) leave them while the frame streams its matrices;
// fetched before the band's directions and again before its factor, they arrive in the meantime
// instead of stalling the solve's last pass, which blends into both (each fetch took some 700
// cycles off that pass at 48 kHz, order 5).
void prefetchForWriting(const float* p, std::size_t floats) noexcept
{
    constexpr std::size_t line = 64 / sizeof(float);
    for (std::size_t i = 0; i < floats; i += line) __builtin_prefetch(p + i, 1, 2);
}

// One bin's spectra in the apply, split complex: its direct encoding y and result r.
struct ApplyBin {
    const float* yRe;
    const float* yIm;
    float* rRe;
    float* rIm;
};

// A bin's own part of the apply: w = D y over the nb reliable channels (into wRe, wIm), and r = y
// on the `direct` channels (0 from nb on). Products and copies only: the same bits on every CPU
// clone.
ORBIPHON_HOT_LOOP
void weighBin(const float* d, std::size_t nb, std::size_t direct, const ApplyBin& bin, float* wRe, float* wIm) noexcept
{
    for (std::size_t j = 0; j < nb; ++j) {
        wRe[j] = bin.yRe[j] * d[j];
        wIm[j] = bin.yIm[j] * d[j];
    }
    for (std::size_t c = 0; c < direct; ++c) {
        bin.rRe[c] = c < nb ? bin.yRe[c] : 0.0f;
        bin.rIm[c] = c < nb ? bin.yIm[c] : 0.0f;
    }
}

// The apply of one or two bins (m channels each, at most tableChannels): r = upmix w above the
// direct channels, read along the rows of the solution it transposes (channels 0..3 would only be
// overwritten). Two bins go through the solution together, with the same sums per element as one
// by one. The weighted channels live on the stack: the product right after is their only reader.
void applyToBins(const float* solution, const float* d, std::size_t nb, std::size_t m, const ApplyBin* bins,
                 std::size_t count) noexcept
{
    const std::size_t direct = std::min<std::size_t>(4, m);
    alignas(64) float weighted[4][tableChannels];
    for (std::size_t i = 0; i < count; ++i) weighBin(d, nb, direct, bins[i], weighted[2 * i], weighted[2 * i + 1]);
    if (m == direct) return;
    const float* upmix = solution + direct;
    if (count == 2)
        blas::sgemvT4(nb, m - direct, upmix, m, {weighted[0], weighted[1], weighted[2], weighted[3]},
                      {bins[0].rRe + direct, bins[0].rIm + direct, bins[1].rRe + direct, bins[1].rIm + direct});
    else
        blas::sgemvT2(nb, m - direct, upmix, m, weighted[0], weighted[1], bins[0].rRe + direct, bins[0].rIm + direct);
}

// A band's bins [lo, hi) below usedBins and its reliable channel count nb (at most m).
struct BandSpan {
    std::size_t lo, hi, nb;
};
BandSpan spanOf(const Zuro& z, std::size_t b, std::size_t usedBins, std::size_t m) noexcept
{
    return {std::min<std::size_t>(static_cast<std::size_t>(z.bandEdges[b]), usedBins),
            std::min<std::size_t>(static_cast<std::size_t>(z.bandEdges[b + 1]), usedBins),
            std::clamp<std::size_t>(static_cast<std::size_t>(std::max(z.bandChannels[b], 0)), 0, m)};
}

}  // namespace

void RawZuroFilter::encodeBand(const FrameGeometry& g, Zuro& z, std::size_t b) noexcept
{
    encodeReliableChannels(g, z, b);
    estimateBand(g, z, b);
}

// Direct encoding of the band's reliable channels, and the band's level.
void RawZuroFilter::encodeReliableChannels(const FrameGeometry& g, Zuro& z, std::size_t b) noexcept
{
    const std::size_t m = g.outputs;
    const auto [lo, hi, nb] = spanOf(z, b, g.usedBins, m);
    double energy = 0.0;
    for (std::size_t k = lo; k < hi; ++k) {
        g.encode(k, nb, g.yRe + k * m, g.yIm + k * m);
        if (nb > 0) energy += double(g.yRe[k * m]) * g.yRe[k * m] + double(g.yIm[k * m]) * g.yIm[k * m];
    }
    z.bandLevel[b] = static_cast<float>(std::sqrt(energy));
}

void RawZuroFilter::estimateBand(const FrameGeometry& g, Zuro& z, std::size_t b) noexcept
{
    const std::size_t m = g.outputs;
    const auto [lo, hi, nb] = spanOf(z, b, g.usedBins, m);
    // Only the band's rows below nb are ever written: the rest of its slice stays 0 from the
    // preparation (nb is fixed for the life of the Zuro, and so are the smoother's zero rows).
    const std::size_t liveSize = nb * m;
    const float level = z.bandLevel[b];

    float* matrix = &z.binMatrices.view(b, 0, 0);
    const auto fetchSolution = [&] {
        prefetchForWriting(matrix, liveSize);
        prefetchForWriting(z.smoother.value(b), liveSize);
    };
    fetchSolution();
    BandModel model(m, nb);

    // Directions of every bin, accumulated into the model in bin order; neighbouring bins are
    // estimated in pairs. One set of result arrays for the band: zeroing them per bin cost more
    // than the rest of the loop's own work, and only their first `found` entries are read (the
    // record's entries beyond its count are unspecified).
    DirectionWeights w[2];
    DirectionVectors u[2];
    const auto channelsOf = [&](std::size_t k) {
        return cmtrixref<const float, 1>{g.yRe + k * m, g.yIm + k * m, {nb}, {1}};
    };
    for (std::size_t k = lo; k < hi; k += 2) {
        const std::size_t count = std::min<std::size_t>(2, hi - k);
        const std::array<std::int32_t, 2> found =
            count == 2 ? direstPair(channelsOf(k), channelsOf(k + 1), w[0], u[0], w[1], u[1])
                       : std::array<std::int32_t, 2>{direst(channelsOf(k), 0.0f, w[0], u[0]), 0};
        for (std::size_t i = 0; i < count; ++i) {
            if (frameRecord != nullptr) writeRecord(*frameRecord, k + i, w[i], u[i], found[i]);
            if (found[i] <= 0) continue;
            model.collect(steeringVectors(z.grid, m, w[i], u[i], static_cast<std::size_t>(found[i]), model.nextRows(),
                                          model.rowStride()));
        }
    }

    if (!std::isfinite(level)) {
        // A non-finite frame would poison the average until the next preparation.
        z.smoother.reset(b);
        std::fill(matrix, matrix + liveSize, 0.0f);
    } else if (nb > 0) {
        // The right-hand sides D C_l. and the loaded D C_ll D, written where they are solved (on
        // the stack, in the L1); the solution is averaged into the band's matrix and the
        // smoother's memory as the solve finishes each row.
        std::array<float, blas::rankUpdateMaxWidth * blas::rankUpdateMaxWidth> rightHandSides;
        CholeskyFactor system(nb);
        model.finishWhitenedInto(rightHandSides.data(), &z.noiseWeights.view(b, 0), system);
        loadDiagonal(system, z.diagonalLoading);
        // Once more, to the nearest cache: the factor's chain of square roots leaves the time.
        fetchSolution();
        if (system.factor() == CholeskyStatus::ok) {
            const TimeSmoother2::Weights average = z.smoother.weights(b, level);
            system.solve({rightHandSides.data(), {nb, m}},
                         {matrix, z.smoother.value(b), average.remembered, average.fresh});
            z.smoother.finishSmoothing(b, level, matrix, liveSize);
        } else {
            // Keep the band's last good solution (zero before the first).
            std::memcpy(matrix, z.smoother.value(b), sizeof(float) * liveSize);
        }
    }

    // Apply: R[k] = upmix * (D y[k]) over the reliable channels; channels 0..3 stay direct. The
    // upmix is the transpose of the solution's rows below nb, read from them in place (no
    // transposed copy is made: like the steering vectors, it would be written and never read).
    const float* d = &z.noiseWeights.view(b, 0);
    const auto binAt = [&](std::size_t k) {
        const std::size_t at = k * m;
        return ApplyBin{g.yRe + at, g.yIm + at, g.rRe + at, g.rIm + at};
    };
    for (std::size_t k = lo; k < hi; k += 2) {
        const std::size_t count = std::min<std::size_t>(2, hi - k);
        const ApplyBin bins[2] = {binAt(k), binAt(k + count - 1)};  // the second unused for a last single bin
        applyToBins(matrix, d, nb, m, bins, count);
    }
    if (z.pool != nullptr) z.pool->logEvent(EventLog::mark);
}

}  // namespace tavrin
