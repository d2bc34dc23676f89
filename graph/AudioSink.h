#pragma once
// The node that keeps views of the last block and frame it received. It copies nothing: the
// views point into the sender's storage and stay valid until the sender writes its next block.

#include "graph/AudioNode.h"

namespace tavrin {

class AudioSink : public AudioNode {
public:
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    void FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller) override;
    // Clears the stored views (a consumer that finds `block` empty knows nothing has arrived
    // since), sets prepared and floods. Allocates nothing.
    void prepare(AudioNodeBase* caller) override;

    void clearReceived() noexcept;

    mtrixref<float, 2> block{};
    cmtrixref<float, 2> spectrum{};
    std::int32_t position = 0;
};

}  // namespace tavrin
