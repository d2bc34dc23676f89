/*
 * Taps each non-empty block. When capture is enabled, channel 0 goes to the ring. The block's last
 * frame, cut to the stream's channel count, is published as the latest frame.
 */
#include "array/MetadataExtract.h"

#include <algorithm>

namespace tavrin {

void MetadataExtract::audio(mtrixref<float, 2> block, AudioNodeBase*)
{
    const std::size_t frames = block.dim[0];
    const std::size_t blockChannels = block.dim[1];
    const std::size_t channels = streamChannels();
    if (frames == 0 || blockChannels == 0 || channels == 0) return;

    if (captureRing) appendChannelZero(block.data, frames, blockChannels);
    const std::span<const float> lastFrame(block.row(frames - 1), std::min(blockChannels, channels));
    publishFrame(lastFrame, channels);
}

void MetadataExtract::prepare(AudioNodeBase* caller)
{
    // A negative nch counts as no channels.
    resetStream(static_cast<std::size_t>(std::max(nch, 0)));
    prepared = true;
    floodPrepare(caller);
}

}  // namespace tavrin
