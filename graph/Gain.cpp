/*
 * Scales each block by the target gain, ramping linearly from the previous gain when the target
 * has moved, then forwards the block.
 */
#include "graph/Gain.h"

#include "graph/GainKernels.h"

namespace tavrin {

void Gain::audio(mtrixref<float, 2> block, AudioNodeBase*)
{
    const float target = targetGain.load(std::memory_order_relaxed);
    if (target != appliedGain)
        ramp(block, appliedGain, target);
    else if (target != 1.0f && !block.empty())
        kernels::scale(block.data, block.size(), target);
    // This is set even for an empty block, which has no frames that could step.
    appliedGain = target;
    out.audio(block, this);
}

void Gain::prepare(AudioNodeBase* caller)
{
    appliedGain = targetGain.load(std::memory_order_relaxed);
    Filter::prepare(caller);
}

void Gain::ramp(mtrixref<float, 2> block, float from, float to) noexcept
{
    const std::size_t frames = block.dim[0];
    const std::size_t channels = block.dim[1];
    if (frames == 0 || channels == 0) return;
    // For example, going from 0.5 to 1 over 4 frames gives a step of 0.125 and gains of 0.5,
    // 0.625, 0.75 and 0.875, and the next block starts at 1.
    const float step = (to - from) * (1.0f / static_cast<float>(frames));
    kernels::rampFrames(block.data, frames, channels, from, step);
}

}  // namespace tavrin
