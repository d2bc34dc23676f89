#include "dsp/FFTNotchFilter.h"

#include "dsp/AnalysisWindow.h"
#include "dsp/HotLoop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tavrin {

namespace {

using Complex = std::complex<double>;

// The spectrum at bin k (a DFT of size fftSize) of the unit complex tone e^{j·omega·t} seen
// through the analysis window of blocks of n frames at its place in the frame.
Complex windowedToneBin(double omega, std::int64_t k, std::size_t fftSize, std::size_t n)
{
    const double theta = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(fftSize);
    const std::size_t offset = analysisWindowOffset(fftSize, n);
    Complex sum{0.0, 0.0};
    for (std::size_t i = 0; i < 2 * n; ++i) {
        const double angle = (omega - theta) * static_cast<double>(offset + i);
        sum += analysisWindow(i, n) * Complex(std::cos(angle), std::sin(angle));
    }
    return sum;
}

std::int32_t framesInEstimate(float averagingSeconds, double fs, int n)
{
    const double frames = std::trunc(static_cast<double>(averagingSeconds) * fs / n);
    if (!(frames >= 0.0)) return 0;  // NaN and negative
    return static_cast<std::int32_t>(std::min(frames, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// X_ch[k0 + j] −= shape[j]·tone_ch for j < count, every channel: the predicted tone spectrum
// taken out of each channel's row. Split real and imaginary arrays, so that the inner loop
// vectorises.
ORBIPHON_HOT_LOOP
void subtractTone(cmtrixref<float, 2> spectrum, std::size_t channels, std::size_t firstBin, const float* shapeRe,
                  const float* shapeIm, std::size_t count, const float* toneRe, const float* toneIm)
{
    for (std::size_t ch = 0; ch < channels; ++ch) {
        float* re = spectrum.realRow(ch) + firstBin;
        float* im = spectrum.imagRow(ch) + firstBin;
        const float tr = toneRe[ch], ti = toneIm[ch];
        for (std::size_t j = 0; j < count; ++j) {
            re[j] -= shapeRe[j] * tr - shapeIm[j] * ti;
            im[j] -= shapeRe[j] * ti + shapeIm[j] * tr;
        }
    }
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
    next->omega = frequency * 2.0 * std::numbers::pi / in.fs;
    next->fftSize = fftSize;
    next->maxFrames = n > 0 ? framesInEstimate(averagingSeconds, in.fs, n) : 0;
    const std::size_t channels = in.nch > 0 ? static_cast<std::size_t>(in.nch) : 0;
    next->estimate.assign(channels);
    next->current.assign(channels);
    next->pending.assign(channels);

    // The tone position in bins: a rate of 0 gives an infinite omega.
    const double c = fftSize * next->omega / (2.0 * std::numbers::pi);
    if (std::isfinite(c) && n > 0 && fftSize >= 2 * n && kernelBins > 0) {
        next->nearestBin = static_cast<std::int64_t>(std::floor(c + 0.5));
        next->firstBin = static_cast<std::int64_t>(std::floor(c - (kernelBins - 1) / 2.0 + 0.5));
        next->active = next->firstBin >= 0 && next->firstBin + kernelBins - 1 <= fftSize / 2;
    }
    if (next->active) {
        const auto bins = static_cast<std::size_t>(kernelBins);
        std::vector<Complex> spectrum(bins);
        for (std::size_t j = 0; j < bins; ++j)
            spectrum[j] = windowedToneBin(next->omega, next->firstBin + static_cast<std::int64_t>(j),
                                          static_cast<std::size_t>(fftSize), static_cast<std::size_t>(n));
        const Complex unit = spectrum[static_cast<std::size_t>(next->nearestBin - next->firstBin)];
        next->kernel.assign(bins);
        next->shape.assign(bins);
        for (std::size_t j = 0; j < bins; ++j) {
            const Complex value = spectrum[j] / unit;
            next->kernel.re[j] = static_cast<float>(value.real());
            next->kernel.im[j] = static_cast<float>(value.imag());
        }
        next->active = std::isfinite(std::abs(unit)) && std::abs(unit) > 0.0;
    }
    state = std::move(next);
    Filter::prepare(caller);
}

void FFTNotchFilter::FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller)
{
    if (position != 0 && state) {
        correct(spectrum);
        advanceRotator(position);  // also when nothing was corrected
    }
    Filter::FFTAudio(spectrum, position, caller);
}

void FFTNotchFilter::advanceRotator(int position) noexcept
{
    NotchState& s = *state;
    s.phase = std::remainder(s.phase + static_cast<double>(position) * s.omega, 2.0 * std::numbers::pi);
    s.rotator = std::polar(1.0, s.phase);
}

void FFTNotchFilter::correct(cmtrixref<float, 2> spectrum)
{
    NotchState& s = *state;
    const std::size_t channels = std::min(spectrum.dim[0], s.estimate.re.size());
    if (!s.active || channels == 0 || static_cast<std::size_t>(s.firstBin + kernelBins) > spectrum.dim[1]) return;

    const double toneEnergy = demodulateToneBin(spectrum, channels);
    if (!(toneEnergy > 1e-20)) {
        // Silence at the tone: nothing to learn from, and no neighbour to vouch for others.
        s.hasPending = s.pendingPassed = s.beforePendingPassed = false;
        return;
    }
    judgeAndLearn(toneEnergy, channels);
    if (s.frames == 0) return;
    subtractPrediction(spectrum, channels);
}

double FFTNotchFilter::demodulateToneBin(cmtrixref<float, 2> spectrum, std::size_t channels) noexcept
{
    NotchState& s = *state;
    const auto kc = static_cast<std::size_t>(s.nearestBin);
    const auto rr = static_cast<float>(s.rotator.real()), ri = static_cast<float>(s.rotator.imag());
    double energy = 0.0;
    for (std::size_t ch = 0; ch < channels; ++ch) {
        const float re = spectrum.realRow(ch)[kc], im = spectrum.imagRow(ch)[kc];
        energy += static_cast<double>(re * re + im * im);
        s.current.re[ch] = re * rr + im * ri;  // X·conj(rotator)
        s.current.im[ch] = im * rr - re * ri;
    }
    return energy;
}

void FFTNotchFilter::judgeAndLearn(double toneEnergy, std::size_t channels) noexcept
{
    NotchState& s = *state;
    // Until the estimate is full every frame passes; afterwards a frame whose tone-bin energy
    // exceeds twice the running mean energy per frame is a transient.
    bool passes = s.frames < s.maxFrames || toneEnergy <= 2.0 * s.energy / s.frames;
    if (passes) {
        s.rejectedRun = 0;
    } else if (++s.rejectedRun > s.maxFrames) {
        // Rejected for longer than the averaging time: not a transient but a new level of the
        // tone (after a gain change, or a tone that set in after a quiet start). Start again.
        restartEstimate();
        passes = true;
    }
    // A frame holds each of its samples together with one neighbour, so a transient that only
    // touches the far end of a frame's window hides there below the threshold: a frame enters
    // the estimate only when it and both neighbours pass, one frame later.
    if (s.hasPending && s.pendingPassed && s.beforePendingPassed && passes) learn(channels);
    s.beforePendingPassed = s.pendingPassed;
    s.pendingPassed = passes;
    s.hasPending = true;
    std::swap(s.pending, s.current);
    s.pendingEnergy = toneEnergy;
}

void FFTNotchFilter::learn(std::size_t channels) noexcept
{
    NotchState& s = *state;
    for (std::size_t ch = 0; ch < channels; ++ch) {
        s.estimate.re[ch] += s.pending.re[ch];
        s.estimate.im[ch] += s.pending.im[ch];
    }
    s.energy += s.pendingEnergy;
    if (s.frames < s.maxFrames) {
        ++s.frames;
        return;
    }
    // A leaky average once the estimate is full.
    const double leak = static_cast<double>(s.frames) / (s.frames + 1);
    const auto leakFloat = static_cast<float>(leak);
    for (std::size_t ch = 0; ch < channels; ++ch) {
        s.estimate.re[ch] *= leakFloat;
        s.estimate.im[ch] *= leakFloat;
    }
    s.energy *= leak;
}

void FFTNotchFilter::restartEstimate() noexcept
{
    NotchState& s = *state;
    std::fill(s.estimate.re.begin(), s.estimate.re.end(), 0.0f);
    std::fill(s.estimate.im.begin(), s.estimate.im.end(), 0.0f);
    s.energy = 0.0;
    s.frames = 0;
    s.rejectedRun = 0;
    // The frames before were all at the old level; this one is wholly at the new.
    s.hasPending = false;
    s.pendingPassed = s.beforePendingPassed = true;
}

void FFTNotchFilter::subtractPrediction(cmtrixref<float, 2> spectrum, std::size_t channels) noexcept
{
    NotchState& s = *state;
    const auto bins = static_cast<std::size_t>(kernelBins);
    // The kernel turned to this frame's phase and scaled to the mean: rotator·kernel/frames.
    const double scale = 1.0 / s.frames;
    const double cr = s.rotator.real() * scale, ci = s.rotator.imag() * scale;
    for (std::size_t j = 0; j < bins; ++j) {
        const double kr = s.kernel.re[j], ki = s.kernel.im[j];
        s.shape.re[j] = static_cast<float>(cr * kr - ci * ki);
        s.shape.im[j] = static_cast<float>(cr * ki + ci * kr);
    }
    subtractTone(spectrum, channels, static_cast<std::size_t>(s.firstBin), s.shape.re.data(), s.shape.im.data(),
                 bins, s.estimate.re.data(), s.estimate.im.data());
}

}  // namespace tavrin
