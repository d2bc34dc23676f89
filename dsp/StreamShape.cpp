/*
 * Builds shapes from a port's parameters, clamping negative values to 0, and for a buffer narrows
 * them to what the buffer actually holds.
 */
#include "dsp/StreamShape.h"

#include <algorithm>

namespace tavrin {

StreamShape StreamShape::ofParameters(const AudioNode& port) noexcept
{
    StreamShape shape;
    shape.channels = static_cast<std::size_t>(std::max(port.nch, 0));
    shape.frames = static_cast<std::size_t>(std::max(port.n, 0));
    shape.fftSize = static_cast<std::size_t>(std::max(port.fftSize, 0));
    shape.bins = shape.fftSize > 0 ? shape.fftSize / 2 + 1 : 0;
    return shape;
}

StreamShape StreamShape::ofBuffer(AudioSource& port) noexcept
{
    StreamShape shape = ofParameters(port);
    if (shape.fftSize > 0) {
        const cmtrixref<float, 2> frame = port.spectrumView();
        shape.channels = frame.dim[0];
        shape.bins = frame.dim[1];
        return shape;
    }
    // A 1000-float buffer with 2 channels and n 512 gives 500 frames; with no channels the frame
    // count is 0, so nothing divides by zero.
    shape.frames = shape.channels == 0 ? 0 : std::min(shape.frames, port.buffer.size() / shape.channels);
    return shape;
}

}  // namespace tavrin
