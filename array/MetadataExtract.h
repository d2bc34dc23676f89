#pragma once
// Taps a chain's input for the stream header: publishes the carriers of each block's last frame
// and, when `captureRing` is set, collects channel 0 for the quantisation-step measurement. A
// leaf: it never forwards a block. Settings, requests and release behave as for any node; its
// latency is 0.
//
// Threads: `audio` [device I/O thread or host audio thread] takes no lock and allocates
// nothing; `prepare` [graph thread] may run while that thread still pushes blocks (the device
// chains): it only resets atomics, nothing is resized.

#include "array/StreamMetadata.h"
#include "graph/AudioNode.h"

namespace tavrin {

class MetadataExtract : public AudioNode, public Metadata {
public:
    explicit MetadataExtract(bool captureRing, std::int32_t marker = arrayMarker,
                             double defaultMultiplier = multiplier24Bit)
        : Metadata(captureRing, marker, defaultMultiplier)
    {
    }

    // [writer thread] Taps one interleaved block (frames × channels). An empty block, a block
    // without channels, or any block before the first prepare changes nothing. Of a block with
    // more channels than prepared only the prepared ones are kept.
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    // [graph thread] Starts a new stream of this node's nch channels: no frame, no samples, the
    // default multiplier; then sets prepared and passes prepare on.
    void prepare(AudioNodeBase* caller) override;
};

}  // namespace tavrin
