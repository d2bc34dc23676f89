#pragma once
// The array processor's per-band state, shared with the matrix and impulse-response plots:
// the band plan, the spherical-harmonic grid, the noise model and the working matrices of the
// parametric stage. Every preparation builds a new one; the processor and any plot that still
// holds the previous one keep it alive through shared ownership.
//
// Notation: M = (order + 1)^2 channels, K = usedBins, B = bandCount.
// Threads: built [graph thread] before anyone else sees it. Afterwards the processor holds
// `mutex` for each frame [audio thread] and writes the working matrices; the plots [message
// thread] copy `binMatrices` under `mutex`. The band plan, grid and noise model never change.

#include "array/Spherharm.h"
#include "array/TimeSmoother2.h"
#include "dsp/mtrix.h"
#include "graph/mtrixref.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin {

class ParPool;

// Directions the parametric stage estimates per bin, at most.
inline constexpr std::size_t maxDirections = 16;

struct Zuro {
    Zuro() = default;
    Zuro(const Zuro&) = delete;
    Zuro& operator=(const Zuro&) = delete;

    std::int32_t order = 0;        // rows of the band matrices are (order + 1)^2
    std::int32_t outputOrder = 0;  // columns of the band matrices and of the grid
    std::vector<std::int32_t> binBands;   // K: band of each bin
    std::int32_t bandCount = 0;           // B (0 when no bin lies below the limit)
    std::vector<std::int32_t> bandEdges;  // B + 1: first bin of each band, then K

    // Per band: the smoothed solution (read by the plots), then room for the applied
    // (transposed) solution, up to 16 weighted steering vectors and their transpose, and the
    // model covariance and its factor, which the frame keeps on its stack instead (the solution
    // is read in place, and the rest is only ever read right after it is made). Zero at start.
    mtrix<float, 3> binMatrices;         // B x M x M
    mtrix<float, 3> upmixMatrices;       // B x M x M
    mtrix<float, 3> steeringVectors;     // B x 16 x M
    mtrix<float, 3> steeringTransposed;  // B x M x 16
    mtrix<float, 3> modelCovariance;     // B x M x M

    // Noise model, published under `mutex`: per band and channel the reciprocal noise
    // amplitude (0 removes the channel from the band's estimate), the highest usable order and
    // its channel count.
    mtrix<float, 2> noiseWeights;  // B x M
    std::vector<std::int32_t> bandOrder;     // B
    std::vector<std::int32_t> bandChannels;  // B: (bandOrder + 1)^2

    // Reset by every frame; hands out its work items.
    std::array<std::atomic<std::uint32_t>, 12> workCounters{};
    // Held by the processor for a whole frame; the plots copy binMatrices under it.
    std::mutex mutex;

    // K x M split complex: room for the frame's encoding times the band's noise weights. Not
    // written by the frame: the apply weighs each bin on its stack, right before its one reader.
    std::vector<float> weightedSpectrum;
    float diagonalLoading = 0.01f;
    std::vector<float> bandLevel;  // B: the level of channel 0 in each band in the current frame
    Spherharm grid;
    TimeSmoother2 smoother;  // B rows of M x M
    ParPool* pool = nullptr;

    // weightedSpectrum as {K, M}, row stride M.
    [[nodiscard]] cmtrixref<float, 2> weightedView() noexcept
    {
        const std::size_t rows = binBands.size();
        const std::size_t cols = rows == 0 ? 0 : weightedSpectrum.size() / (2 * rows);
        return {weightedSpectrum.data(), weightedSpectrum.data() + rows * cols, {rows, cols}, {cols, 1}};
    }
};

}  // namespace tavrin

namespace tavrin {

struct NoiseModelInput;

// Everything a new Zuro is built from.
struct ZuroSetup {
    std::int32_t order = 0;
    ParPool* pool = nullptr;
    float smoothingSeconds = 0.0f;
    // The 25 °C encoding matrices and the format; see NoiseModelInput.
    const NoiseModelInput* noise = nullptr;
};

// [graph thread] A new Zuro: band plan, zeroed working matrices, smoother, grid, and the noise
// model (installed under its mutex). Allocates; throws what allocation throws.
[[nodiscard]] std::shared_ptr<Zuro> buildZuro(const ZuroSetup& setup);

}  // namespace tavrin
