#include "dsp/FFTNotchFilter.h"

#include "dsp/AnalysisWindow.h"
#include "dsp/SoundState.h"
#include "graph/HotLoop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tavrin {

namespace {

using Complex = std::complex<double>;

// The spectrum at bin k (a DFT of size fftSize) of the unit complex tone e^{j·omega·t} seen
// through the analysis window of blocks of n frames at its place in the frame, and its first
// and second derivatives with respect to omega.
struct ToneBin {
    Complex value, slope, curvature;
};

ToneBin windowedToneBin(double omega, std::int64_t k, std::size_t fftSize, std::size_t n)
{
    const double theta = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(fftSize);
    const std::size_t offset = analysisWindowOffset(fftSize, n);
    ToneBin sum{};
    for (std::size_t i = 0; i < 2 * n; ++i) {
        const Complex term = analysisWindow(i, n) * std::polar(1.0, (omega - theta) * static_cast<double>(offset + i));
        // The derivatives take time from the window's centre: a kernel is the ratio of two bins,
        // in which a common time origin cancels, and from the centre the sums stay small.
        const double t = static_cast<double>(i) - static_cast<double>(n);
        sum.value += term;
        sum.slope += Complex(-term.imag() * t, term.real() * t);  // j·t·term
        sum.curvature -= term * (t * t);                          // (j·t)²·term
    }
    return sum;
}

// The frequency lock averages its measurements over about this many averaging times once it
// has that many: a tone's frequency only drifts, and the estimate turns any error of the
// rotator's frequency into a phase lag of the averaging time, so noise must barely move it.
constexpr double frequencyLockMemory = 8.0;

// Coherence (see `compare`) from which two frames count as the same steady tone: for a run of
// rejected frames to be taken as the tone's new level, and for a frequency measurement. Noise
// gives about 1/√channels, but up to 0.5 between neighbouring frames, which share a block.
constexpr double steadyCoherence = 0.9;

// How rarely an estimate learned from noise may pass for a tone. The bound below takes the
// learned frames as independent; neighbouring frames share a block, and noise with few degrees
// of freedom (a sound an array hears in every capsule) reaches it more often than this.
constexpr double chanceOfNoise = 1e-5;

// Averaging times after which an estimate that no frame has confirmed is forgotten.
constexpr std::int32_t staleAfterAveragingTimes = 3;

// Departures from the estimate's pattern below this share of the tone-bin energy (−40 dB) are
// always learned from: a clean tone departs by almost nothing, and twice almost nothing must
// not shut the gate.
constexpr double innovationFloor = 1e-4;

std::int32_t framesInEstimate(float averagingSeconds, double fs, int n)
{
    const double frames = std::trunc(static_cast<double>(averagingSeconds) * fs / n);
    if (!(frames >= 0.0)) return 0;  // NaN and negative
    return static_cast<std::int32_t>(std::min(frames, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

struct Likeness {
    double re, im;     // Σ a·conj(b) over the channels
    double coherence;  // |Σ a·conj(b)|/√(Σ|a|²·Σ|b|²)
};

// Σ a·conj(b) over the channels and the coherence |Σ a·conj(b)|/√(Σ|a|²·Σ|b|²): 1 for two
// frames of one steady tone, whatever its phase step; about 1/√channels for noise.
Likeness compare(const FFTNotchFilter::SplitComplex& a, const FFTNotchFilter::SplitComplex& b,
                 std::size_t channels) noexcept
{
    double re = 0.0, im = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t ch = 0; ch < channels; ++ch) {
        const double ar = a.re[ch], ai = a.im[ch], br = b.re[ch], bi = b.im[ch];
        re += ar * br + ai * bi;
        im += ai * br - ar * bi;
        aa += ar * ar + ai * ai;
        bb += br * br + bi * bi;
    }
    const double norm = std::sqrt(aa * bb);
    return {re, im, norm > 0.0 ? std::hypot(re, im) / norm : 0.0};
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
    next->learned.assign(channels);

    // The tone position in bins: a rate of 0 gives an infinite omega.
    const double c = fftSize * next->omega / (2.0 * std::numbers::pi);
    if (std::isfinite(c) && n > 0 && fftSize >= 2 * n && kernelBins > 0) {
        next->nearestBin = static_cast<std::int64_t>(std::floor(c + 0.5));
        next->firstBin = static_cast<std::int64_t>(std::floor(c - (kernelBins - 1) / 2.0 + 0.5));
        next->active = next->firstBin >= 0 && next->firstBin + kernelBins - 1 <= fftSize / 2;
    }
    if (next->active) {
        const auto bins = static_cast<std::size_t>(kernelBins);
        std::vector<ToneBin> spectrum(bins);
        for (std::size_t j = 0; j < bins; ++j)
            spectrum[j] = windowedToneBin(next->omega, next->firstBin + static_cast<std::int64_t>(j),
                                          static_cast<std::size_t>(fftSize), static_cast<std::size_t>(n));
        // Relative to the nearest bin, K = S/S_c, and its Taylor terms in the frequency offset:
        // K' = (S' − K·S'_c)/S_c, K''/2 = (S'' − K·S''_c − 2·K'·S'_c)/(2·S_c).
        const ToneBin unit = spectrum[static_cast<std::size_t>(next->nearestBin - next->firstBin)];
        next->kernel.assign(bins);
        next->kernelSlope.assign(bins);
        next->kernelCurvature.assign(bins);
        next->shape.assign(bins);
        for (std::size_t j = 0; j < bins; ++j) {
            const Complex value = spectrum[j].value / unit.value;
            const Complex slope = (spectrum[j].slope - value * unit.slope) / unit.value;
            const Complex curvature =
                (spectrum[j].curvature - value * unit.curvature - 2.0 * slope * unit.slope) / (2.0 * unit.value);
            next->kernel.re[j] = static_cast<float>(value.real());
            next->kernel.im[j] = static_cast<float>(value.imag());
            next->kernelSlope.re[j] = static_cast<float>(slope.real());
            next->kernelSlope.im[j] = static_cast<float>(slope.imag());
            next->kernelCurvature.re[j] = static_cast<float>(curvature.real());
            next->kernelCurvature.im[j] = static_cast<float>(curvature.imag());
        }
        next->active = std::isfinite(std::abs(unit.value)) && std::abs(unit.value) > 0.0 &&
                       std::all_of(spectrum.begin(), spectrum.end(), [](const ToneBin& b) {
                           return std::abs(b.value) > 0.0 && std::isfinite(std::abs(b.curvature));
                       });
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
    s.lastStep = {position, position * s.frequencyOffset};
    s.phase = std::remainder(s.phase + position * s.omega + s.lastStep.beyondNominal, 2.0 * std::numbers::pi);
    s.rotator = std::polar(1.0, s.phase);
}

void FFTNotchFilter::correct(cmtrixref<float, 2> spectrum)
{
    NotchState& s = *state;
    const std::size_t channels = std::min(spectrum.dim[0], s.estimate.re.size());
    if (!s.active || channels == 0 || static_cast<std::size_t>(s.firstBin + kernelBins) > spectrum.dim[1]) return;

    const double toneEnergy = demodulateToneBin(spectrum, channels);
    if (!(toneEnergy > 1e-20) || !std::isfinite(toneEnergy)) {
        // Silence at the tone, or a frame holding an infinity or NaN (a bad sample, which
        // leaves the tone as it was): nothing to learn from, no neighbour to vouch for others.
        s.hasPending = s.pendingPassed = s.beforePendingPassed = false;
        return;
    }
    judgeAndLearn(toneEnergy, channels);
    if (!learningIsSound()) forgetEverything();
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
    // An estimate that no frame has confirmed for a long while may describe a tone that is gone
    // under whatever kept the frames out (music, a level jump): subtracted on, it would add a
    // tone that is not in the input. Start again from the frames as they are now.
    if (s.frames > 0 && ++s.framesSinceLearned > std::int64_t{staleAfterAveragingTimes} * s.maxFrames)
        restartEstimate(false);
    // A frame whose tone-bin energy exceeds twice the running mean energy per frame is a
    // transient. So is one that departs from the estimate's pattern over the channels (up to a
    // common gain and phase: level and frequency changes are the other tests' business) by
    // more than twice the usual: a sound near the tone adds far less energy than it changes
    // the pattern. The first frame sets the level; what is usual is known once the estimate
    // is full.
    const double frames = s.frames;
    const double mean = s.frames > 0 ? s.energy / frames : 0.0;
    double innovation = 0.0;
    if (s.frames > 0) {
        const double coherence = compare(s.current, s.estimate, channels).coherence;
        innovation = toneEnergy * std::max(0.0, 1.0 - coherence * coherence);
    }
    const bool full = s.frames >= s.maxFrames;
    const double usualInnovation = std::max(2.0 * s.innovation / frames, innovationFloor * mean);
    bool passes = s.frames == 0 || (toneEnergy <= 2.0 * mean && (!full || innovation <= usualInnovation));
    if (s.frames > 0 && toneEnergy < 0.5 * mean) {
        // Far quieter than the mean: the estimate was built on something louder than the tone
        // (a loud start, before the gate had a level) or the tone fell. Start again from here.
        restartEstimate(false);
        passes = true;
    } else if (passes) {
        s.rejectedRun = 0;
    } else {
        // Rejected frames that agree with each other for longer than the averaging time are
        // not a transient but the tone at a new level (a gain change, a tone that set in after
        // a quiet start); music does not agree from frame to frame and stays out.
        const bool steady = s.hasPending && compare(s.current, s.pending, channels).coherence >= steadyCoherence;
        s.rejectedRun = steady ? s.rejectedRun + 1 : 0;
        if (s.rejectedRun > s.maxFrames) {
            restartEstimate(true);
            passes = true;
        }
    }
    // A frame holds each of its samples together with one neighbour, so a transient that only
    // touches the far end of a frame's window hides there below the threshold: a frame enters
    // the estimate only when it and both neighbours pass, one frame later.
    const bool learned = s.hasPending && s.pendingPassed && s.beforePendingPassed && passes;
    if (learned) learn(channels);
    s.pendingFollowsLearned = learned;
    s.beforePendingPassed = s.pendingPassed;
    s.pendingPassed = passes;
    s.hasPending = true;
    std::swap(s.pending, s.current);
    s.pendingEnergy = toneEnergy;
    s.pendingInnovation = innovation;
    s.pendingStep = s.lastStep;
}

void FFTNotchFilter::trackFrequency(std::size_t channels) noexcept
{
    NotchState& s = *state;
    // The phase by which the tone turned, in the rotator's frame, from the last learned frame
    // to this one, over all channels weighted by their level; added to what the rotator turned
    // beyond the nominal frequency, it measures the tone's own offset. Both frames were
    // learned, so no transient falsifies it; frames that do not look alike (noise at the
    // tone's level) measure nothing.
    const Likeness likeness = compare(s.pending, s.learned, channels);
    if (!(likeness.coherence >= steadyCoherence) || s.pendingStep.position <= 0) return;
    const double measured =
        (s.pendingStep.beyondNominal + std::atan2(likeness.im, likeness.re)) / s.pendingStep.position;
    // A running mean: the first measurement locks at once, later ones average the noise out.
    const double memory = frequencyLockMemory * std::max(s.maxFrames, 1);
    s.lockMeasurements = std::min(s.lockMeasurements + 1.0, memory);
    const double limit = maxFrequencyOffset * s.omega;
    s.frequencyOffset =
        std::clamp(s.frequencyOffset + (measured - s.frequencyOffset) / s.lockMeasurements, -limit, limit);
}

void FFTNotchFilter::learn(std::size_t channels) noexcept
{
    NotchState& s = *state;
    const bool firstLock = s.lockMeasurements == 0.0;
    if (s.pendingFollowsLearned) trackFrequency(channels);
    std::copy(s.pending.re.begin(), s.pending.re.end(), s.learned.re.begin());
    std::copy(s.pending.im.begin(), s.pending.im.end(), s.learned.im.begin());
    // Until the first measurement the rotator turned at the nominal frequency, so the frames
    // learned so far, this one included, drift against each other by the tone's offset; the
    // frames after it are demodulated at the measured frequency. Start from those.
    if (firstLock && s.lockMeasurements > 0.0) {
        clearEstimate();
        return;
    }
    for (std::size_t ch = 0; ch < channels; ++ch) {
        s.estimate.re[ch] += s.pending.re[ch];
        s.estimate.im[ch] += s.pending.im[ch];
    }
    s.energy += s.pendingEnergy;
    s.framesSinceLearned = 0;
    s.innovation += s.pendingInnovation;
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
    s.innovation *= leak;
}

double FFTNotchFilter::toneWeight() const noexcept
{
    const NotchState& s = *state;
    if (s.frames < 2 || !(s.energy > 0.0)) return 0.0;
    double estimateEnergy = 0.0;
    for (std::size_t ch = 0; ch < s.estimate.re.size(); ++ch)
        estimateEnergy += static_cast<double>(s.estimate.re[ch]) * s.estimate.re[ch] +
                          static_cast<double>(s.estimate.im[ch]) * s.estimate.im[ch];
    // The tone's share of the learned frames' tone-bin energy: 1 for a steady tone, about 0
    // for noise, |mean|² = share·(mean energy) + (1 − share)·(mean energy)/frames.
    const double frames = s.frames;
    const double share = (estimateEnergy / s.energy - 1.0) / (frames - 1.0);
    // The share noise reaches by chance (chanceOfNoise) with this many frames: for frames of
    // noise in a steady pattern (exponential energies) |Σx|²/Σ|x|² exceeds
    // frames·(1 − p^(1/(frames − 1))) with probability p.
    const double chance = (frames * (1.0 - std::pow(chanceOfNoise, 1.0 / (frames - 1.0))) - 1.0) / (frames - 1.0);
    // Fully subtracted halfway from there to a pure tone.
    return std::clamp((share - chance) / (0.5 * (1.0 - chance)), 0.0, 1.0);
}

bool FFTNotchFilter::learningIsSound() const noexcept
{
    const NotchState& s = *state;
    constexpr float largest = std::numeric_limits<float>::max();
    return isSound<float>(s.estimate.re, largest) && isSound<float>(s.estimate.im, largest) && std::isfinite(s.energy) &&
           std::isfinite(s.innovation) && std::isfinite(s.frequencyOffset);
}

void FFTNotchFilter::forgetEverything() noexcept
{
    NotchState& s = *state;
    restartEstimate(false);
    s.pendingPassed = s.beforePendingPassed = false;
}

void FFTNotchFilter::clearEstimate() noexcept
{
    NotchState& s = *state;
    std::fill(s.estimate.re.begin(), s.estimate.re.end(), 0.0f);
    std::fill(s.estimate.im.begin(), s.estimate.im.end(), 0.0f);
    s.energy = 0.0;
    s.innovation = 0.0;
    s.frames = 0;
}

void FFTNotchFilter::restartEstimate(bool trustPrevious) noexcept
{
    NotchState& s = *state;
    clearEstimate();
    s.rejectedRun = 0;
    s.framesSinceLearned = 0;
    // The pending frame belongs to the old level; this one starts the new, and its
    // predecessor vouches for it only when it was at the new level too.
    s.hasPending = false;
    s.pendingPassed = trustPrevious;
    // Frames that brought the estimate above the tone may have measured its frequency too:
    // the rotator returns to the nominal frequency and the next measurement locks afresh.
    if (!trustPrevious) {
        s.lockMeasurements = 0.0;
        s.frequencyOffset = 0.0;
    }
}

void FFTNotchFilter::subtractPrediction(cmtrixref<float, 2> spectrum, std::size_t channels) noexcept
{
    NotchState& s = *state;
    const auto bins = static_cast<std::size_t>(kernelBins);
    // The kernel turned to this frame's phase and scaled to the mean: rotator·kernel/frames.
    const double scale = toneWeight() / s.frames;
    if (scale == 0.0) return;
    const double cr = s.rotator.real() * scale, ci = s.rotator.imag() * scale;
    const double offset = s.frequencyOffset;
    for (std::size_t j = 0; j < bins; ++j) {
        const double kr = s.kernel.re[j] + offset * (s.kernelSlope.re[j] + offset * s.kernelCurvature.re[j]);
        const double ki = s.kernel.im[j] + offset * (s.kernelSlope.im[j] + offset * s.kernelCurvature.im[j]);
        s.shape.re[j] = static_cast<float>(cr * kr - ci * ki);
        s.shape.im[j] = static_cast<float>(cr * ki + ci * kr);
    }
    subtractTone(spectrum, channels, static_cast<std::size_t>(s.firstBin), s.shape.re.data(), s.shape.im.data(),
                 bins, s.estimate.re.data(), s.estimate.im.data());
}

}  // namespace tavrin
