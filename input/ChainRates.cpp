/*
 * Derives the chains' block lengths, oversampling factor and reblocking ratio from a rate. It also
 * writes changed rates, block lengths and FFT sizes into graph ports and calls their onSet
 * callbacks. Each setter compares first, so a repeated call floods nothing.
 */
#include "input/ChainRates.h"

#include "dsp/Oversample.h"
#include "graph/AudioNode.h"

#include <cmath>

namespace tavrin::chainRates {

namespace {
// Largest value a chain's frame count may take; beyond it the rate is not one we can run.
constexpr double maxFrames = 1 << 24;
}  // namespace

std::int32_t deviceBlockFrames(double fs) noexcept
{
    const double frames = std::trunc(static_cast<double>(blockSeconds) * fs);
    // NaN, zero and negative results fail the first test; at 48 kHz the result is 192.
    if (!(frames > 0.0) || frames > maxFrames) return 0;
    return static_cast<std::int32_t>(frames);
}

std::int32_t oversamplingFactor(double fs) noexcept
{
    // NaN fails every comparison, so it is tested on its own to give 2. 48 kHz gives 2 and 96 kHz
    // gives 1.
    return (std::isnan(fs) || fs < oversampleBelowHz) ? 2 : 1;
}

void passRate(AudioNode& port, double fs)
{
    if (sameRate(port.fs, fs)) return;
    port.fs = fs;
    port.onSetFs(nullptr);
}

void askDeviceBlock(AudioNode& in, AudioNodeBase* chain)
{
    const std::int32_t frames = deviceBlockFrames(in.fs);
    // A result of 0 means the rate gives no block, so n stays as it is.
    if (frames <= 0 || in.n == frames) return;
    in.n = frames;
    in.onSetN(chain);
}

void setOversamplingFactor(Oversample& oversample, std::int32_t factor)
{
    oversample.factor = factor;
    // An input rate of 0 is not known yet, so there is nothing to derive.
    if (oversample.in.fs == 0.0) return;
    const double outFs = factor * oversample.in.fs;
    if (!sameRate(outFs, oversample.out.fs)) {
        oversample.out.fs = outFs;
        oversample.out.onSetFs(&oversample);
    }
    if (oversample.in.fftSize == 0) return;
    // With factor 2, an FFT size of 512 and n of 192, the output gets 1024 and 384.
    const std::int32_t outFFTSize = factor * oversample.in.fftSize;
    const std::int32_t outN = factor * oversample.in.n;
    if (outFFTSize != oversample.out.fftSize || outN != oversample.out.n) {
        oversample.out.fftSize = outFFTSize;
        oversample.out.n = outN;
        oversample.out.onSetFFTSize(&oversample);
    }
}

std::int32_t blocksPerHostBlock(double fs, int n) noexcept
{
    if (n <= 0 || !(fs > 0.0) || !std::isfinite(fs)) return 0;
    // Adding n/2 before the integer division rounds to the nearest count: at 48 kHz with n = 128,
    // (64 + 192) / 128 = 2.
    const double frames = std::trunc(static_cast<double>(n / 2) + fs * static_cast<double>(blockSeconds));
    // The cap keeps the cast to int32 in range.
    if (frames > maxFrames) return 0;
    return static_cast<std::int32_t>(frames) / n;
}

}  // namespace tavrin::chainRates
