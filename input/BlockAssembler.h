#pragma once
// Cuts a device's periods, whatever their length, into blocks of exactly `frames` frames.
// A device period rarely equals the graph's block (a JACK server runs 256 frames while the
// chain wants 4 ms, 192 frames at 48 kHz), and the buffer tracker counts every block it is
// given as one full block length: a shorter or longer block would lose or mis-time samples.
// Frames that do not complete a block are carried into the next period.
//
// The assembler interleaves into storage it does not own (the device node's buffer), one
// channel row per source; a missing source (null) writes zeros, so a channel that the device
// stops delivering never keeps stale samples.
//
// Threads: prepare and reset [message thread, device quiesced]; feed [device thread].
// Nothing allocates.

#include "graph/mtrixref.h"

#include <algorithm>
#include <cstddef>

namespace tavrin {

class BlockAssembler {
public:
    // Blocks of `frames` frames × `channels` channels, interleaved into `storage`, which holds
    // at least frames · channels floats and outlives the use. Forgets carried frames.
    void prepare(float* storage, std::size_t frames, std::size_t channels) noexcept;
    // Forgets the frames carried so far (after a gap in the device's stream).
    void reset() noexcept { carried = 0; }

    // Feeds one period of `periodFrames` frames; `sources[c]` is channel c's samples (null =
    // missing, written as zeros), for every channel. For each block the period completes,
    // calls emit(block, framesAfter), where framesAfter is how many frames of this period
    // follow the block's last frame (0 for a block that ends with the period). The block's
    // storage is reused for the next block once emit returns.
    template <typename Emit>
    void feed(const float* const* sources, std::size_t periodFrames, Emit&& emit) noexcept
    {
        if (blockFrames == 0 || blockChannels == 0) return;
        std::size_t position = 0;
        while (position < periodFrames) {
            const std::size_t take = std::min(blockFrames - carried, periodFrames - position);
            interleave(sources, position, take);
            carried += take;
            position += take;
            if (carried == blockFrames) {
                carried = 0;
                emit(mtrixref<float, 2>{block, {blockFrames, blockChannels}}, periodFrames - position);
            }
        }
    }

    // Frames waiting for the rest of their block.
    [[nodiscard]] std::size_t carriedFrames() const noexcept { return carried; }

private:
    void interleave(const float* const* sources, std::size_t from, std::size_t count) noexcept;

    float* block = nullptr;
    std::size_t blockFrames = 0;
    std::size_t blockChannels = 0;
    std::size_t carried = 0;
};

}  // namespace tavrin
