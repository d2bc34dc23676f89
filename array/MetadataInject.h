#pragma once
// Writes the stream header back into samples whose low bits a resampler destroyed: every sample
// is rounded to the grid of two least significant steps and the header bit of its channel
// (channels 0..79) is added, so the output carries the 80 header bits of the latest input frame
// in every frame; channels from 80 on are only re-quantised. The step and the bits come from the
// chain's MetadataExtract, which taps the input before the resampler.
//
// Arithmetic in double precision: a code beyond ±2^53 (far outside any audio: |x|·k ≥ 2^53) is
// clamped there, a NaN sample counts as 0, so no sample and no multiplier can overflow a
// conversion.
//
// Threads: `audio` [host audio thread] reads the extract's frame and multiplier without a lock
// while the device thread publishes them, allocates nothing and re-reads a frame a bounded
// number of times; when the writer keeps overwriting it, the previous block's bits stay.

#include "array/StreamMetadata.h"
#include "graph/Filter.h"

#include <array>
#include <cstdint>

namespace tavrin {

class MetadataInject : public Filter {
public:
    // `metadata`: the chain's extract (its metadata part); must outlive this filter.
    explicit MetadataInject(const Metadata* metadata);

    // [host audio thread] Re-stamps a block from `in` into `out`'s buffer and pushes it, also
    // when it is empty. Of a block with more frames or channels than `out` holds only what fits
    // is written and pushed. Blocks from the output side pass through unchanged.
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;

    const Metadata* metadata;
    // The header bit of each carrier channel (0 or 1); rewritten from the latest frame for every
    // block. [host audio thread] only.
    std::array<std::uint32_t, headerChannels> bits{};

private:
    void refreshBits(double multiplier) noexcept;
};

}  // namespace tavrin
