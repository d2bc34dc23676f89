/*
 * Builds a fresh Zuro from a setup whose noise pointer must be non-null, since it is dereferenced.
 * The band plan comes from the noise model's rate, FFT size and used bins. The working matrices
 * start zeroed, and the smoother gets one row per band. The noise weights, orders and channel
 * counts are computed last and moved in under the mutex.
 */
#include "array/Zuro.h"

#include "array/BandPlan.h"
#include "array/NoiseModel.h"

namespace tavrin {

std::shared_ptr<Zuro> buildZuro(const ZuroSetup& setup)
{
    const NoiseModelInput& noise = *setup.noise;
    auto zuro = std::make_shared<Zuro>();
    zuro->order = setup.order;
    zuro->outputOrder = setup.order;
    // M channels per band matrix: order 3 gives 16.
    const int m = (setup.order + 1) * (setup.order + 1);

    BandPlan plan(noise.sampleRateHz, noise.fftSize, noise.usedBins);
    const std::int32_t b = plan.bandCount;
    zuro->binBands = std::move(plan.binBands);
    zuro->bandCount = b;
    zuro->bandEdges = std::move(plan.bandEdges);

    zuro->binMatrices.resize(b, m, m);
    zuro->upmixMatrices.resize(b, m, m);
    zuro->steeringVectors.resize(b, maxDirections, m);
    zuro->steeringTransposed.resize(b, m, maxDirections);
    zuro->modelCovariance.resize(b, m, m);
    // K rows of M complex values, stored split, hence 2 * K * M floats.
    zuro->weightedSpectrum.assign(2 * zuro->binBands.size() * static_cast<std::size_t>(m), 0.0f);
    zuro->bandLevel.assign(static_cast<std::size_t>(b), 0.0f);
    zuro->smoother = TimeSmoother2(b, m * m, static_cast<float>(noise.sampleRateHz), setup.smoothingSeconds);
    zuro->pool = setup.pool;
    zuro->diagonalLoading = 0.01f;
    // Below order 1 the grid stays default-constructed.
    if (setup.order >= 1 && m > 0) zuro->grid = Spherharm(setup.order);

    const mtrix<float, 2> amplitude = noiseAmplitude(noise);
    mtrix<float, 2> weights = bandNoiseWeights(amplitude, zuro->bandEdges);
    std::vector<std::int32_t> orders = bandOrders(amplitude, zuro->bandEdges);
    std::vector<std::int32_t> channels = channelsOfOrders(orders);
    {
        // The noise model fields are documented as published under this mutex.
        std::lock_guard lock(zuro->mutex);
        zuro->noiseWeights = std::move(weights);
        zuro->bandOrder = std::move(orders);
        zuro->bandChannels = std::move(channels);
    }
    return zuro;
}

}  // namespace tavrin
