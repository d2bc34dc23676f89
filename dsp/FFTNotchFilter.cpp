#include "dsp/FFTNotchFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tavrin {

namespace {

using Complex = std::complex<float>;

// Periodic Hann window of the block length, in single precision.
std::vector<float> hannWindow(int n)
{
    std::vector<float> w(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        w[static_cast<std::size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / static_cast<double>(n)));
    return w;
}

// The spectrum at bin k of a unit complex tone at omega seen through w placed on the samples
// N/2 − n … N/2 − 1 of the frame; summed in single precision with the sines and cosines of
// t·omega and t·θ taken separately.
Complex kernelValue(const std::vector<float>& w, float omega, std::int64_t k, int fftSize)
{
    const auto n = static_cast<int>(w.size());
    const auto theta = static_cast<float>(2.0 * std::numbers::pi * static_cast<double>(k) / fftSize);
    Complex sum{0.0f, 0.0f};
    for (int i = 0; i < n; ++i) {
        const auto t = static_cast<float>(fftSize / 2 - n + i);
        const float ca = std::cos(t * omega), sa = std::sin(t * omega);
        const float cb = std::cos(t * theta), sb = std::sin(t * theta);
        sum += w[static_cast<std::size_t>(i)] * Complex(ca * cb + sa * sb, sa * cb - ca * sb);
    }
    return sum;
}

std::int32_t framesInEstimate(float averagingSeconds, double fs, int n)
{
    const double frames = std::trunc(static_cast<double>(averagingSeconds) * fs / n);
    if (!(frames >= 0.0)) return 0;  // NaN and negative
    return static_cast<std::int32_t>(std::min(frames, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

FFTNotchFilter::FFTNotchFilter(double frequencyHz, float averaging, int bins)
    : frequency(frequencyHz), averagingSeconds(averaging), kernelBins(bins)
{
}

FFTNotchFilter::~FFTNotchFilter() = default;

void FFTNotchFilter::prepare(AudioNodeBase* caller)
{
    auto next = std::make_unique<NotchState>();
    const int n = in.n;
    const int fftSize = in.fftSize;
    next->omega = static_cast<float>(frequency * 2.0 * std::numbers::pi / in.fs);
    next->fftSize = fftSize;
    next->maxFrames = n > 0 ? framesInEstimate(averagingSeconds, in.fs, n) : 0;
    next->estimate.assign(in.nch > 0 ? static_cast<std::size_t>(in.nch) : 0, Complex{});

    // The tone position in bins, in double: a rate of 0 gives an infinite omega.
    const double c = fftSize * static_cast<double>(next->omega) / (2.0 * std::numbers::pi);
    if (std::isfinite(c) && n > 0 && fftSize > 0 && kernelBins > 0) {
        next->nearestBin = static_cast<std::int64_t>(std::floor(c + 0.5));
        next->firstBin = static_cast<std::int64_t>(std::floor(c + 0.5 - kernelBins / 2));
        next->active = next->firstBin >= 0 && next->firstBin + kernelBins - 1 <= fftSize / 2;
    }
    if (next->active) {
        const std::vector<float> w = hannWindow(n);
        for (std::int64_t k = next->firstBin; k < next->firstBin + kernelBins; ++k)
            next->kernel.push_back(kernelValue(w, next->omega, k, fftSize));
        const Complex unit = next->kernel[static_cast<std::size_t>(next->nearestBin - next->firstBin)];
        for (auto& value : next->kernel) value /= unit;
        next->active = std::all_of(next->kernel.begin(), next->kernel.end(),
                                   [](Complex v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); });
    }
    state = std::move(next);
    Filter::prepare(caller);
}

void FFTNotchFilter::FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller)
{
    if (position != 0 && state) {
        correct(spectrum);
        // Advance the rotator by the hop, also when nothing was corrected.
        NotchState& s = *state;
        const float phase = static_cast<float>(position) * s.omega;
        s.rotator *= Complex(std::cos(phase), std::sin(phase));
        s.rotator /= std::hypot(s.rotator.real(), s.rotator.imag());
    }
    Filter::FFTAudio(spectrum, position, caller);
}

void FFTNotchFilter::correct(cmtrixref<float, 2> spectrum)
{
    NotchState& s = *state;
    const std::size_t channels = std::min(spectrum.dim[0], s.estimate.size());
    if (!s.active || channels == 0 || static_cast<std::size_t>(s.firstBin + kernelBins) > spectrum.dim[1]) return;
    const auto kc = static_cast<std::size_t>(s.nearestBin);
    const auto k0 = static_cast<std::size_t>(s.firstBin);

    float toneEnergy = 0.0f;
    for (std::size_t ch = 0; ch < channels; ++ch)
        toneEnergy += std::norm(Complex(spectrum.realRow(ch)[kc], spectrum.imagRow(ch)[kc]));
    const double e = toneEnergy;
    if (!(e > 1e-20)) return;

    float estimateEnergy = 0.0f;
    for (std::size_t ch = 0; ch < channels; ++ch) estimateEnergy += std::norm(s.estimate[ch]);

    // Once the estimate is full, frames whose tone energy is not below twice the estimate's
    // energy per frame are transients: they are corrected but not learned from.
    const bool building = s.frames < s.maxFrames;
    if (building || (s.frames > 0 && 2.0f * estimateEnergy / static_cast<float>(s.frames) > e)) {
        const Complex demodulate = std::conj(s.rotator);
        for (std::size_t ch = 0; ch < channels; ++ch)
            s.estimate[ch] += Complex(spectrum.realRow(ch)[kc], spectrum.imagRow(ch)[kc]) * demodulate;
        if (building) {
            ++s.frames;
        } else {
            const float leak = static_cast<float>(s.frames) / static_cast<float>(s.frames + 1);
            for (std::size_t ch = 0; ch < channels; ++ch) s.estimate[ch] *= leak;
        }
    }
    if (s.frames == 0) return;

    const auto frames = static_cast<float>(s.frames);
    for (std::int32_t j = 0; j < kernelBins; ++j) {
        const Complex shape = s.rotator * s.kernel[static_cast<std::size_t>(j)];
        const std::size_t k = k0 + static_cast<std::size_t>(j);
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const Complex tone = shape * s.estimate[ch] / frames;
            spectrum.realRow(ch)[k] -= tone.real();
            spectrum.imagRow(ch)[k] -= tone.imag();
        }
    }
}

}  // namespace tavrin
