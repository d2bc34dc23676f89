#pragma once
// Raises the sample rate of a spectral stream by an integer factor without arithmetic: each
// frame of FFT size N is copied into the low bins of a frame of FFT size factor·N whose higher
// bins stay zero, so that an inverse transform of the longer frame yields the same signal
// sampled factor times as densely. No bin is scaled (the input's Nyquist bin lands at full
// value mid-spectrum), so a synthesis that scales its inverse by 1/(its FFT size) outputs the
// signal at 1/factor of its level; this filter applies no compensation.
//
// The ports are tied by the factor: out.n = factor·in.n, out.fs = factor·in.fs,
// out.fftSize = factor·in.fftSize, out.nch = in.nch.
//
// Threads: parameters, `factor` and prepare [message or host thread, under the graph mutex];
// FFTAudio [audio thread]. The frame layout is captured at prepare and every frame is indexed
// with it, so a factor or size changed after prepare (a device rate arriving late) can never
// make a frame write past the output buffer: frames that do not fit what was prepared are
// dropped and counted until the graph is prepared again.

#include "dsp/StreamShape.h"
#include "graph/Filter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavrin {

class Oversample : public Filter {
public:
    Oversample() = default;

    bool onSetN(AudioNodeBase* caller) override;
    bool onSetFs(AudioNodeBase* caller) override;
    bool onSetFFTSize(AudioNodeBase* caller) override;
    // [audio thread] Zero-pads one frame into the output buffer and pushes it with
    // position·factor. The caller is not examined.
    void FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller) override;
    // Continues the flood as every filter does, then clears the output spectrum and captures
    // the layout that frames are checked against.
    void prepare(AudioNodeBase* caller) override;

    // Written by the owning chain (under the graph mutex), which then re-announces the output
    // parameters itself; takes effect for frames at the next prepare. A factor below 1 ties
    // nothing: the parameter handlers refuse every value (return false, change nothing) and,
    // prepared so, every non-empty frame is dropped and counted.
    std::int32_t factor = 1;

    // [any thread] Frames that did not fit the prepared layout. Written by the audio thread,
    // read anywhere; relaxed, a diagnostic count.
    std::atomic<std::uint64_t> droppedFrames{0};

private:
    // Captured at prepare; read by the audio thread only after prepare (no frames flow during
    // prepare, by the graph's rules).
    struct Layout {
        StreamShape input;   // channels and bins a frame must have
        StreamShape output;  // rows and bins per row of the output buffer
        int factor = 1;
    } prepared;
};

}  // namespace tavrin
