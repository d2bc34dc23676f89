#pragma once
// Overlap-add synthesis: turns the spectral stream that the analysis (OverlapAddInHann)
// started back into a time-domain stream. Each frame is inverse-transformed per channel,
// windowed by a Tukey window that is flat over the central 2n samples and tapers over the zero
// margins, scaled by outputGain/F and overlap-added; the output advances by the frame's
// position. With the analysis upstream and nothing changing the spectra, the output is the
// input times outputGain, delayed by the latency the analysis reports; this filter reports 0.
//
// Sizes are captured at prepare and every frame is indexed with them: a frame whose position
// is negative or exceeds n or F, or whose bin or channel count differs from the prepared one,
// is dropped (nothing is written or pushed) and counted.
//
// Threads: parameters and prepare [message or host thread, under the graph mutex]; FFTAudio,
// beforeWork, afterWork [the thread that pushes the frame]; work [every pool thread];
// outputGain [any thread].

#include "dsp/REALFFT.h"
#include "dsp/StreamShape.h"
#include "graph/ParFilter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin {

class OverlapAddOutTukey : public ParFilter {
public:
    explicit OverlapAddOutTukey(ParPool* pool);
    ~OverlapAddOutTukey() override;

    bool onSetFFTSize(AudioNodeBase* caller) override;
    void prepare(AudioNodeBase* caller) override;

    void beforeWork() override;
    void work() override;
    void afterWork() override;

    // Linear gain of every frame. Written by the chain's setGain [message thread], read once
    // per frame by beforeWork [audio thread], so all channels of a frame use the same value;
    // relaxed, it publishes nothing else.
    std::atomic<float> outputGain{1.0f};

    // [any thread] Frames dropped because they did not fit the prepared sizes. Written by the
    // pushing thread, read anywhere; relaxed, a diagnostic count.
    std::atomic<std::uint64_t> droppedFrames{0};

    std::vector<float> frameBufferStorage;
    mtrixref<float, 2> frameBuffer{};  // {out.nch, F}: the windowed, scaled inverse transforms
    std::vector<float> overlapStorage;
    mtrixref<float, 2> overlap{};  // {out.nch, F}: the running sum; index 0 is the next output
    std::vector<float> taperStorage;
    mtrixref<float, 1> taper{};  // {D}, D = F − 2n: a periodic Hann window of length D
    REALFFT<float> transform;
    std::atomic<int> nextChannel{0};

private:
    // Captured at prepare; frames are indexed with these, not with the ports' current values.
    struct Layout {
        StreamShape input;             // channels, n, F and bins of the spectral stream
        StreamShape output;            // channels and the frames the output buffer holds
        std::size_t taperLength = 0;   // D
        bool valid = false;
    } prepared;

    // The frame in progress, set by beforeWork for work and afterWork.
    std::size_t currentPosition = 0;
    bool currentDropped = false;
    float currentScale = 0.0f;  // outputGain/F, read once per frame
};

}  // namespace tavrin
