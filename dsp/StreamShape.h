#pragma once
// The sizes of a port's stream as a filter captures them at prepare. Filters index their
// buffers with these, never with the ports' current values: a parameter flood between two
// prepares (a device rate or channel count arriving late) changes the values but not the
// buffers, and a block or frame that no longer fits is dropped, not written past its buffer.
// Captured under the graph mutex; read by the audio thread only after that prepare.

#include "graph/AudioSource.h"

#include <cstddef>

namespace tavrin {

struct StreamShape {
    std::size_t channels = 0;
    std::size_t frames = 0;   // per block (n); of a buffer: the frames it holds, at most n
    std::size_t fftSize = 0;  // 0 for a time-domain stream
    std::size_t bins = 0;     // fftSize/2 + 1; 0 for a time-domain stream

    // The port's parameters (values below 0 count as 0).
    [[nodiscard]] static StreamShape ofParameters(const AudioNode& port) noexcept;
    // What the port's buffer holds: for a spectral stream the frame spectrumView() shows (no
    // channels and no bins when the buffer is short of a whole frame); for a time-domain
    // stream nch channels and as many frames, at most n, as fit.
    [[nodiscard]] static StreamShape ofBuffer(AudioSource& port) noexcept;

    // True when `frame` has exactly these channels and bins, its bins adjacent.
    [[nodiscard]] bool holds(const cmtrixref<float, 2>& frame) const noexcept
    {
        return frame.dim[0] == channels && frame.dim[1] == bins && (bins == 0 || frame.stride[1] == 1);
    }
};

}  // namespace tavrin
