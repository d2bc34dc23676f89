#pragma once
// Removes one steady tone of known frequency from a stream of spectral frames, in every
// channel, in place. Per channel it keeps a running estimate of the tone's complex amplitude,
// measured in the bin nearest the tone after demodulating it with a rotator that follows the
// tone from frame to frame, and subtracts the tone's predicted spectrum from each frame.
//
// The prediction is the spectrum of a unit complex tone seen through the analysis' own window
// and frame layout (dsp/AnalysisWindow.h), over `kernelBins` bins centred on the tone and
// relative to its value at the nearest bin; computed at prepare in double. The analysis window
// is 2n samples long inside a frame of F, so its main lobe spans ±F/n bins (±2.9 … ±8 in the
// chains): the kernel must hold the lobe and the first side lobes. 24 bins keep all the
// resynthesised tone leaves 63 dB down or more at every rate and hop the chains use; 16 bins
// leave −40 dB at F/n = 8, 4 bins about −25 dB.
//
// The rotator follows the tone's real frequency, up to ±150 ppm off the nominal one (a tone
// from an oscillator of its own, a recording made through another clock): the phase by which
// the tone turned between two learned neighbouring frames, in the rotator's frame, measures its
// offset; a running mean of these measurements locks at the first and then averages the noise
// out over about 8 averaging times. The rotator's phase is stepped in double. The kernel
// follows the measured frequency to second order in the offset and stays 1 at the nearest
// bin. The frames learned before the first measurement drift against the later ones, so the
// estimate starts again there.
//
// Transients stay out of the estimate. A frame fails the gate when its tone-bin energy (over
// all channels) exceeds twice the running mean energy per frame, or, once the estimate is full,
// when it departs from the estimate's pattern over the channels (up to a common gain and
// phase) by more than twice the running mean departure: a sound near the tone, a sweep
// crossing it, changes the pattern far more than the energy. A frame is learned from only when
// it and both its neighbours pass, one frame late: a burst that only grazes the far end of a
// frame's window hides there below any threshold. Frames that fail are still corrected. Two
// changes are not transients and start the estimate again: a frame below half the mean energy
// (the estimate was built on something louder, or the tone fell), and failing frames that
// agree with each other (coherence ≥ 0.9) for longer than the averaging time (the tone at a
// new level; music does not agree from frame to frame).
//
// Only a tone is subtracted. The estimate is weighed by how much of the learned frames'
// tone-bin energy it explains: all of it for a steady tone, about 1/frames for noise, whose mean
// over a few frames is a tone that is not in the input. Below what noise reaches by chance with
// that many frames nothing is subtracted; halfway from there to a pure tone, all of it. An
// estimate that no frame has confirmed for three averaging times (a tone that may have stopped
// under louder sound) is forgotten, and so is the frequency lock when the estimate starts again
// for a fall of the level. A frame holding a NaN or an infinity is neither learned from nor
// corrected; should the learning ever overflow, it starts afresh.
//
// Bounds: the kernel's bins are checked once at prepare against the prepared FFT size and at
// every frame against the frame's bins; a tone that does not fit (16 kHz at 32 kHz or lower,
// a rate of 0) leaves the frames untouched. Only the channels that were prepared are processed.
//
// Threads: prepare [message or host thread, under the graph mutex, no frames flowing];
// FFTAudio [audio thread or a ThreadFilter's worker]: no locks, no allocation.

#include "graph/Filter.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavrin {

class FFTNotchFilter : public Filter {
public:
    // frequency in Hz; averagingSeconds: the length of the estimate; kernelBins: the number of
    // bins around the tone that are corrected.
    FFTNotchFilter(double frequency, float averagingSeconds, int kernelBins);
    ~FFTNotchFilter() override;

    // [audio thread] Corrects the frame in the sender's storage, then passes it on as Filter
    // does. A frame with position 0 passes untouched and does not move the rotator.
    void FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller) override;
    // Builds a new estimate from nothing for the stream parameters in force, then continues the
    // flood as Filter does.
    void prepare(AudioNodeBase* caller) override;

    // Complex values as split real and imaginary arrays, for the vectorised inner loops.
    struct SplitComplex {
        std::vector<float> re, im;
        void assign(std::size_t count)
        {
            re.assign(count, 0.0f);
            im.assign(count, 0.0f);
        }
        [[nodiscard]] std::complex<float> operator[](std::size_t i) const { return {re[i], im[i]}; }
    };

    struct NotchState {
        double omega = 0.0;  // tone frequency, radians per sample
        std::int32_t fftSize = 0;
        std::int32_t frames = 0;     // frames in the estimate, at most maxFrames
        std::int32_t maxFrames = 0;  // trunc(averagingSeconds·fs/n)
        // The tone's spectrum over bins firstBin … firstBin + kernelBins − 1, relative to its
        // value at the nearest bin (exactly 1 there).
        SplitComplex kernel;
        // The kernel's Taylor terms in the frequency offset Δ at the nominal frequency, K' and
        // K''/2: the kernel follows a tone off its nominal frequency as K + Δ·K' + Δ²·K''/2,
        // and stays exactly 1 at the nearest bin.
        SplitComplex kernelSlope;
        SplitComplex kernelCurvature;
        // How far the tone runs from its nominal frequency, radians per sample, as the
        // frequency lock measures it; held within ±maxFrequencyOffset·omega.
        double frequencyOffset = 0.0;
        double lockMeasurements = 0.0;  // measurements in the lock's running mean, capped
        SplitComplex estimate;  // one per prepared channel: the sum over the frames, mean = estimate/frames
        double energy = 0.0;    // tone-bin energy over all channels, summed like the estimate
        double innovation = 0.0;  // departure of the frames from the estimate's pattern, summed alike
        // The demodulating phase e^{j·phase}; the phase is kept in double in [−π, π) so that
        // it does not drift from the tone over hours of frames.
        double phase = 0.0;
        std::complex<double> rotator{1.0, 0.0};
        // Where the tone lies; `active` is false when it or any kernel bin falls outside
        // 0 … fftSize/2 (or the tone position is not finite), and then nothing is corrected.
        bool active = false;
        std::int64_t nearestBin = 0;  // kc
        std::int64_t firstBin = 0;    // k0 = round(c − (kernelBins − 1)/2): centred on the tone
        // The transient gate: a frame enters the estimate one frame late, when it and both
        // neighbours passed. `pending` holds the previous frame's demodulated tone-bin values.
        SplitComplex pending;
        double pendingEnergy = 0.0;
        double pendingInnovation = 0.0;
        bool hasPending = false;
        // Whether the pending frame and the one before passed the gate; true where there was
        // no frame (after prepare or a restart), false after silence.
        bool pendingPassed = true;
        bool beforePendingPassed = true;
        std::int32_t rejectedRun = 0;  // frames rejected in a row
        std::int64_t framesSinceLearned = 0;  // frames judged since the estimate last learned
        // For the frequency lock: the last learned frame's demodulated tone-bin values, whether
        // it is the frame just before the pending one, and the rotator's steps into the
        // current frame and into the pending one.
        SplitComplex learned;
        bool pendingFollowsLearned = false;
        struct Step {
            int position = 0;
            double beyondNominal = 0.0;  // radians turned beyond position·omega
        } lastStep, pendingStep;
        // Scratch for one frame: its demodulated tone-bin values, and the kernel turned by the
        // rotator and divided by `frames`.
        SplitComplex current;
        SplitComplex shape;
    };

    // [message thread, while no frames flow] The state of the last prepare; null before.
    [[nodiscard]] const NotchState* notchState() const noexcept { return state.get(); }

    // The largest frequency error followed, relative to the nominal frequency: a tone from an
    // oscillator of its own or a recording made through another clock, ±150 ppm with room.
    static constexpr double maxFrequencyOffset = 200e-6;

    const double frequency;
    const float averagingSeconds;
    const std::int32_t kernelBins;

private:
    void correct(cmtrixref<float, 2> spectrum);
    // Each channel's tone bin times conj(rotator) into state->current; returns the energy.
    double demodulateToneBin(cmtrixref<float, 2> spectrum, std::size_t channels) noexcept;
    void judgeAndLearn(double toneEnergy, std::size_t channels) noexcept;
    void learn(std::size_t channels) noexcept;  // adds the pending frame to the estimate
    void trackFrequency(std::size_t channels) noexcept;
    // Whether the estimate, its energies and the frequency lock are finite (a frame too loud for
    // floats can overflow them); forgetEverything starts afresh as after prepare.
    [[nodiscard]] bool learningIsSound() const noexcept;
    // The share of the mean estimate subtracted: 0 for what noise makes by chance, 1 for a tone.
    [[nodiscard]] double toneWeight() const noexcept;
    void forgetEverything() noexcept;
    void clearEstimate() noexcept;
    void restartEstimate(bool trustPrevious) noexcept;
    void subtractPrediction(cmtrixref<float, 2> spectrum, std::size_t channels) noexcept;
    void advanceRotator(int position) noexcept;

    std::unique_ptr<NotchState> state;
};

}  // namespace tavrin
