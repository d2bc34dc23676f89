#pragma once
// The noise model of the parametric stage: how much capsule self-noise each encoder output
// channel carries in each bin (after the chain's frequency weighting and de-emphasis), from
// which every band gets a noise weight per channel and the highest order whose channels stay
// usable. Built [graph thread] by prepare from the 25 °C encoding matrices; allocates.

#include "array/ArrayTableSet.h"
#include "array/BandPlan.h"
#include "dsp/mtrix.h"
#include "graph/mtrixref.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tavrin {

// Noise above this amplitude (10^-4.3) makes a channel of degree 2 or more unusable in a bin.
inline constexpr float unusableNoiseAmplitude = 5.0118702e-05f;

struct NoiseModelInput {
    // Encoding matrices [bin][output][capsule], split complex, at least `usedBins` bins.
    cmtrixref<const float, 3> encoder;
    std::int32_t usedBins = 0;  // K
    double sampleRateHz = 0.0;
    std::int32_t fftSize = 0;
    double temperatureC = 0.0;   // the temperature the matrices were built for
    std::span<const float> levels;  // the level table (dB), [slice][36 channels]
    const ProductInfo* product = nullptr;  // curve of the capsule noise density
};

// Noise amplitude G[m][k] of output channel m in bin k < K (M x K).
[[nodiscard]] mtrix<float, 2> noiseAmplitude(const NoiseModelInput& input);

// Capsule noise density at bin position `pos` (in curve steps) by straight lines on log-log axes
// through entries 1..size-1, extrapolated at both ends. 0 for a curve of fewer than 3 entries
// or with non-positive entries where it is read.
[[nodiscard]] double capsuleNoiseDensity(const std::vector<double>& curve, double pos);

// The frequency weighting of the noise at angular frequency omega (rad/s): 1 at 1 kHz, 0 at
// 12194 Hz, falling as 1/omega^2 far above.
[[nodiscard]] double noiseFrequencyWeighting(double omega);

// Per band b and channel m: 1 / sqrt(sum of G^2 over the band's bins), or 0 when that sum is 0
// or any of those bins has G exactly 0 (B x M).
[[nodiscard]] mtrix<float, 2> bandNoiseWeights(const mtrix<float, 2>& amplitude, const std::vector<std::int32_t>& bandEdges);

// Per band, the highest order whose channels are usable: within the band the last visited
// offending channel of degree 2 or more (noise above unusableNoiseAmplitude, or exactly 0),
// counted from the top per bin, bounds the channel count. Band 0 always gets order 0.
[[nodiscard]] std::vector<std::int32_t> bandOrders(const mtrix<float, 2>& amplitude, const std::vector<std::int32_t>& bandEdges);

// (order + 1)^2 per band.
[[nodiscard]] std::vector<std::int32_t> channelsOfOrders(const std::vector<std::int32_t>& orders);

}  // namespace tavrin
