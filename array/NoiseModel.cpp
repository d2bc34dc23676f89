/*
 * Turns the encoder matrices and a product's capsule noise curve into noise amplitudes per channel
 * and bin, then condenses them per band. noiseAmplitude takes each row's norm over the capsules,
 * zeroes channels the level table marks unreliable, and scales each bin by the curve, a frequency
 * weighting and a de-emphasis response. bandNoiseWeights, bandOrders and channelsOfOrders read
 * that matrix over the band edges.
 */
#include "array/NoiseModel.h"

#include "array/SliceGrid.h"
#include "array/SliceMatrices.h"
#include "dsp/Deemphasis.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

namespace tavrin {

namespace {

// Channels below 4 are never dropped, here or in bandOrders.
constexpr std::size_t firstDegree2Channel = 4;

// Sets the amplitude to 0 where the level table marks a channel of degree 2 or more unusable
// in the slice nearest the bin.
void dropUnreliableChannels(mtrix<float, 2>& g, const NoiseModelInput& in)
{
    const std::size_t channels = g.view.dim[0];
    if (channels <= firstDegree2Channel) return;
    const double c = speedOfSound(in.temperatureC);
    const double slicesPerBin = 1.7133420590256361 * in.sampleRateHz / (c * in.fftSize);
    for (std::int32_t k = 0; k < in.usedBins; ++k) {
        // Each bin reads its nearest slice, clamped to the last one; the mapping moves with
        // temperature through the speed of sound.
        const auto slice = std::min<std::size_t>(static_cast<std::size_t>(std::floor(k * slicesPerBin + 0.5)), tableSlices - 1);
        for (std::size_t m = firstDegree2Channel; m < channels; ++m)
            if (in.levels[slice * tableChannels + m] > levelLimitThresholdDb) g(m, k) = 0.0f;
    }
}

}  // namespace

double capsuleNoiseDensity(const std::vector<double>& curve, double pos)
{
    // Fewer than 3 points give 0. i is clamped to 1..size-2, so positions outside extrapolate the
    // end segments and point 0 is never read.
    if (curve.size() < 3) return 0.0;
    const auto highest = static_cast<double>(curve.size() - 2);
    const double i = std::clamp(std::floor(pos), 1.0, highest);
    const auto index = static_cast<std::size_t>(i);
    const double lo = curve[index], hi = curve[index + 1];
    // A zero or negative point or position has no logarithm, so the density is 0.
    if (!(lo > 0.0 && hi > 0.0 && pos > 0.0)) return 0.0;
    // A straight line in log-log: with lo = 2 at i = 1 and hi = 8 at 2 the slope is 2, so pos 1.5
    // gives 2 · 1.5^2 = 4.5.
    const double slope = (std::log(hi) - std::log(lo)) / (std::log(i + 1.0) - std::log(i));
    const double v = std::exp(std::log(lo) + slope * (std::log(pos) - std::log(i)));
    return std::isfinite(v) ? v : 0.0;
}

double noiseFrequencyWeighting(double omega)
{
    const double w2 = omega * omega;
    return 4088739.6863974663 * std::abs(5870189457.1183167 - w2) /
           std::sqrt((w2 + 16753.061294585124) * (w2 + 457921.6145340472) * (w2 + 21495856.65805342) *
                     (w2 + 5870189457.1183167));
}

mtrix<float, 2> noiseAmplitude(const NoiseModelInput& in)
{
    const std::size_t channels = in.encoder.dim[1];
    const std::size_t capsules = in.encoder.dim[2];
    const auto bins = static_cast<std::size_t>(std::max(in.usedBins, 0));
    mtrix<float, 2> g(channels, bins);
    if (bins == 0) return g;

    for (std::size_t k = 0; k < bins; ++k)
        for (std::size_t m = 0; m < channels; ++m) {
            const float* re = in.encoder.re + in.encoder.offset(k, m, 0);
            const float* im = in.encoder.im + in.encoder.offset(k, m, 0);
            float sum = 0.0f;
            // The squared norm of the row over all capsules, real and imaginary parts together.
            for (std::size_t q = 0; q < capsules; ++q) sum += re[q] * re[q] + im[q] * im[q];
            // Flush-to-zero is not set on the preparing thread: tiny sums count as none.
            g(m, k) = std::abs(sum) < FLT_MIN ? 0.0f : std::sqrt(sum);
        }
    dropUnreliableChannels(g, in);
    for (std::size_t m = 1; m < channels; ++m) g(m, 0) = 0.0f;

    const double binHz = in.sampleRateHz / in.fftSize;
    const ProductInfo empty;
    const ProductInfo& product = in.product != nullptr ? *in.product : empty;
    const Deemphasis deemphasis(0.0f, deemphasisShelfHz, 3, false, static_cast<float>(in.sampleRateHz), 0.0f);
    for (std::size_t k = 0; k < bins; ++k) {
        // Bin 0, or a product with no positive curve step, keeps factor 0, so every channel of
        // that bin ends at 0.
        double factor = 0.0;
        if (k > 0 && product.curveStepHz > 0.0) {
            const double pos = static_cast<double>(k) * binHz / product.curveStepHz;
            const double omega = 2.0 * std::numbers::pi * static_cast<double>(k) * binHz;
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / in.fftSize;
            // sqrt(binHz) scales the density to the bin's width; the de-emphasis is read at angle
            // 2πk/N on the unit circle.
            factor = capsuleNoiseDensity(product.spectrumCurve, pos) * std::sqrt(binHz) * noiseFrequencyWeighting(omega) *
                     std::abs(deemphasis.response(std::polar(1.0, angle)));
        }
        for (std::size_t m = 0; m < channels; ++m) g(m, k) = static_cast<float>(g(m, k) * factor);
    }
    return g;
}

mtrix<float, 2> bandNoiseWeights(const mtrix<float, 2>& g, const std::vector<std::int32_t>& edges)
{
    const std::size_t channels = g.view.dim[0];
    const std::size_t bands = edges.empty() ? 0 : edges.size() - 1;
    mtrix<float, 2> weights(bands, channels);
    for (std::size_t b = 0; b < bands; ++b)
        for (std::size_t m = 0; m < channels; ++m) {
            float power = 0.0f;
            bool anyZero = false;
            for (std::int32_t k = edges[b]; k < edges[b + 1]; ++k) {
                const float v = g(m, k);
                anyZero = anyZero || v == 0.0f;
                power += v * v;
            }
            // A zero amplitude in any bin of the band, or no power at all (an empty band), gives
            // weight 0. Otherwise the weight is 1/sqrt(power): amplitudes 3 and 4 give 0.2.
            weights(b, m) = (anyZero || power == 0.0f) ? 0.0f : 1.0f / std::sqrt(power);
        }
    return weights;
}

std::vector<std::int32_t> bandOrders(const mtrix<float, 2>& g, const std::vector<std::int32_t>& edges)
{
    const auto channels = static_cast<std::int32_t>(g.view.dim[0]);
    const std::size_t bands = edges.empty() ? 0 : edges.size() - 1;
    std::vector<std::int32_t> orders(bands);
    for (std::size_t b = 0; b < bands; ++b) {
        std::int32_t usable = channels;
        if (channels > static_cast<std::int32_t>(firstDegree2Channel))
            for (std::int32_t k = edges[b]; k < edges[b + 1]; ++k)
                for (std::int32_t m = channels - 1; m >= static_cast<std::int32_t>(firstDegree2Channel); --m) {
                    const float v = g(m, k);
                    if (v > unusableNoiseAmplitude || v == 0.0f) usable = m;
                }
        // The order is floor(sqrt(usable)) - 1: 9 or 12 usable channels give order 2, and 16 give
        // 3. No channels at all give -1.
        orders[b] = usable <= 0 ? -1 : static_cast<std::int32_t>(std::floor(std::sqrt(static_cast<double>(usable)))) - 1;
    }
    // Band 0 is set to order 0 whatever its amplitudes.
    if (!orders.empty()) orders[0] = 0;
    return orders;
}

std::vector<std::int32_t> channelsOfOrders(const std::vector<std::int32_t>& orders)
{
    std::vector<std::int32_t> channels(orders.size());
    // Order n needs (n + 1)^2 channels: order 2 gives 9, and order -1 gives 0.
    for (std::size_t b = 0; b < orders.size(); ++b) channels[b] = (orders[b] + 1) * (orders[b] + 1);
    return channels;
}

}  // namespace tavrin
