/*
 * Points the assembler at its block storage and copies runs of each channel's frames into that
 * block, placed after any frames already carried.
 */
#include "input/BlockAssembler.h"

namespace tavrin {

void BlockAssembler::prepare(float* storage, std::size_t frames, std::size_t channels) noexcept
{
    block = storage;
    // Null storage leaves frames and channels at 0, and feed then emits nothing.
    blockFrames = storage != nullptr ? frames : 0;
    blockChannels = storage != nullptr ? channels : 0;
    carried = 0;
}

void BlockAssembler::interleave(const float* const* sources, std::size_t from, std::size_t count) noexcept
{
    // Writing resumes after the carried frames; for example, 64 carried frames with 2 channels
    // start the write 128 floats in.
    float* first = block + carried * blockChannels;
    for (std::size_t c = 0; c < blockChannels; ++c) {
        float* out = first + c;
        if (const float* in = sources[c]; in != nullptr) {
            in += from;
            // Frame f of channel c lands at f · blockChannels + c, which interleaves the channels.
            for (std::size_t f = 0; f < count; ++f) out[f * blockChannels] = in[f];
        } else {
            for (std::size_t f = 0; f < count; ++f) out[f * blockChannels] = 0.0f;
        }
    }
}

}  // namespace tavrin
