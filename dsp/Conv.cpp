/*
 * Holds an impulse response in the time domain, reports its energy centroid as latency, and on
 * each prepare turns it into a scaled spectrum for ConvH to install. ConvH::prepare runs first so
 * that the spectrum is built for the FFT length that prepare has just chosen.
 */
#include "dsp/Conv.h"

#include "dsp/REALFFT.h"

#include <algorithm>

namespace tavrin {

namespace {
// Taps are the floats divided by d1·d2, so 10 floats at 1 × 1 give 10 taps; any leftover floats
// are ignored, and either dimension being zero gives no taps.
int tapCount(std::size_t floats, std::size_t d1, std::size_t d2)
{
    return d1 * d2 == 0 ? 0 : static_cast<int>(floats / (d1 * d2));
}
}  // namespace

Conv::Conv(int upFactor, std::vector<float> response, std::size_t d1, std::size_t d2)
    : ConvH(upFactor, tapCount(response.size(), d1, d2)), irStorage(std::move(response))
{
    // The view points into irStorage, which the initializer has already filled by the move, so the
    // data it points at stays in place for the object's life.
    ir = {irStorage.data(), {static_cast<std::size_t>(irLength), d1, d2}};
    channelMode = 1;
}

std::optional<double> Conv::getLatency() const
{
    // A rate that is not positive, including NaN, leaves the latency unknown.
    if (!(out.fs > 0.0)) return std::nullopt;
    const std::size_t responses = ir.dim[1] * ir.dim[2];
    double weighted = 0.0;
    double energy = 0.0;
    for (std::size_t t = 0; t < ir.dim[0]; ++t) {
        float e = 0.0f;
        for (std::size_t r = 0; r < responses; ++r) e += ir.data[t * responses + r] * ir.data[t * responses + r];
        // The energy of tap t is summed over all responses and then weighted by t; with taps {0,
        // 1, 0} all the energy sits at t = 1, giving 1 / out.fs.
        weighted += static_cast<float>(t) * e;
        energy += e;
    }
    return weighted / (energy * out.fs);
}

bool Conv::onSetNch(AudioNodeBase* caller)
{
    if (channelMode == 0 || ir.empty()) return false;
    return Filter::onSetNch(caller);
}

void Conv::prepare(AudioNodeBase* caller)
{
    ConvH::prepare(caller);
    // With no taps, the spectrum installed before is left as it is.
    if (ir.dim[0] == 0) return;
    const std::size_t m = fftLength();
    const std::size_t responses = ir.dim[1] * ir.dim[2];
    std::vector<float> spectrum;
    if (m != 0 && responses != 0) {
        const std::size_t bins = m / 2 + 1;
        std::vector<float> rows(responses * m, 0.0f);
        // Taps beyond the FFT length are dropped; shorter responses are zero-padded by the
        // zero-filled rows.
        const std::size_t taps = std::min(ir.dim[0], m);
        for (std::size_t r = 0; r < responses; ++r)
            for (std::size_t t = 0; t < taps; ++t) rows[r * m + t] = ir.data[t * responses + r];
        spectrum.assign(2 * responses * bins, 0.0f);
        const cmtrixref<float, 2> view{spectrum.data(), spectrum.data() + responses * bins, {responses, bins}, {bins, 1}};
        REALFFT<float> transform(m, responses, FFTUse::occasional);
        // The factor H/(4M) gives the 2·DFT·H/(4M) form that deriveResponses expects, since the
        // unscaled r2c output is stored here.
        const float scale = static_cast<float>(upFactor) / (4.0f * static_cast<float>(m));
        for (std::size_t r = 0; r < responses; ++r) transform.fft({rows.data(), {responses, m}}, view, static_cast<int>(r));
        for (float& v : spectrum) v *= scale;
    }
    // When the length or the response count is zero, the spectrum stays empty and installSpectrum
    // clears irSpectrum.
    installSpectrum(std::move(spectrum), ir.dim[1], ir.dim[2]);
}

}  // namespace tavrin
