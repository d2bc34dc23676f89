#pragma once
// The node that pushes a buffer of its own: a filter's output port, the processor's host-input
// stub, the device input. `prepare` sizes and zeroes the buffer for the current parameters.

#include "graph/AudioNode.h"

#include <vector>

namespace tavrin {

class AudioSource : public AudioNode {
public:
    explicit AudioSource(AudioNodeBase* owner = nullptr) : owner(owner) {}

    // Allocates nch·n floats, or nch·2·(fftSize/2 + 1) for a spectral stream, all zero;
    // then floods.
    void prepare(AudioNodeBase* caller) override;
    // Empties the buffer, then floods.
    void release(AudioNodeBase* caller) override;

    // The buffer seen as one time-domain block {data, n, nch}.
    [[nodiscard]] mtrixref<float, 2> blockView() noexcept;
    // The buffer seen as one spectral frame {re, im, nch, bins, bins, 1}.
    [[nodiscard]] cmtrixref<float, 2> spectrumView() noexcept;
    // [audio thread] pushes the first `frames` frames of the buffer to every link but the owner.
    void push(std::size_t frames) { audio({buffer.data(), {frames, static_cast<std::size_t>(nch)}}, owner); }
    void push() { push(static_cast<std::size_t>(n)); }
    // [audio thread] pushes the buffer as one spectral frame.
    void pushSpectrum(int position) { FFTAudio(spectrumView(), position, owner); }

    [[nodiscard]] std::size_t bins() const noexcept { return fftSize > 0 ? static_cast<std::size_t>(fftSize / 2 + 1) : 0; }

    // Passed as `caller` when the source pushes its own buffer, so the push reaches every
    // neighbour but the owner. Null for stand-alone sources.
    AudioNodeBase* owner;
    std::vector<float> buffer;
};

}  // namespace tavrin
