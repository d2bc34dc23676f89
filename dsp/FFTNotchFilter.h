#pragma once
// Removes one steady tone of known frequency from a stream of spectral frames, in every
// channel, in place. Per channel it keeps a running estimate of the tone's complex amplitude,
// measured in the bin nearest the tone after demodulating it with a rotator that follows the
// tone from frame to frame, and subtracts the tone's predicted spectrum (a kernel of
// `kernelBins` bins around the tone, exactly 1 at the nearest bin) from each frame. Frames
// whose tone-bin energy is not below twice the estimate's energy per frame (transients) do not
// enter the estimate once it is full.
//
// Bounds: the kernel's bins are checked once at prepare against the prepared FFT size and at
// every frame against the frame's bins; a tone that does not fit (16 kHz at 32 kHz or lower,
// a rate of 0) leaves the frames untouched. Only the channels that were prepared are processed.
//
// Threads: prepare [message or host thread, under the graph mutex, no frames flowing];
// FFTAudio [audio thread or a ThreadFilter's worker]: no locks, no allocation.

#include "graph/Filter.h"

#include <complex>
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

    struct NotchState {
        float omega = 0.0f;     // tone frequency, radians per sample
        std::int32_t fftSize = 0;
        std::int32_t frames = 0;     // frames in the estimate, at most maxFrames
        std::int32_t maxFrames = 0;  // trunc(averagingSeconds·fs/n)
        std::vector<std::complex<float>> kernel;    // kernelBins values, bins k0 …
        std::vector<std::complex<float>> estimate;  // one per prepared channel
        std::complex<float> rotator{1.0f, 0.0f};
        // Where the tone lies; `active` is false when it or any kernel bin falls outside
        // 0 … fftSize/2 (or the tone position is not finite), and then nothing is corrected.
        bool active = false;
        std::int64_t nearestBin = 0;  // kc
        std::int64_t firstBin = 0;    // k0
    };

    // [message thread, while no frames flow] The state of the last prepare; null before.
    [[nodiscard]] const NotchState* notchState() const noexcept { return state.get(); }

    const double frequency;
    const float averagingSeconds;
    const std::int32_t kernelBins;

private:
    void correct(cmtrixref<float, 2> spectrum);

    std::unique_ptr<NotchState> state;
};

}  // namespace tavrin
