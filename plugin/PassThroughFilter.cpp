/*
 * Copies each block arriving from the chain's input into the filter's own output storage and
 * pushes it downstream.
 */
#include "plugin/PassThroughFilter.h"

#include <algorithm>

namespace tavrin {

void PassThroughFilter::audio(mtrixref<float, 2> block, AudioNodeBase* caller)
{
    // Blocks from any other caller take the base Filter's path.
    if (!fromInput(caller)) {
        Filter::audio(block, caller);
        return;
    }
    const std::size_t frames = block.dim[0];
    const std::size_t inChannels = block.dim[1];
    const auto outChannels = static_cast<std::size_t>(out.nch);
    const std::size_t copied = std::min(inChannels, outChannels);
    float* target = out.buffer.data();
    for (std::size_t f = 0; f < frames; ++f) {
        const float* from = block.row(f);
        // Each output row is out.nch wide: extra channels are zeroed, and surplus input channels
        // are dropped.
        float* to = target + f * outChannels;
        std::copy_n(from, copied, to);
        std::fill(to + copied, to + outChannels, 0.0f);
    }
    out.push(frames);
}

}  // namespace tavrin
