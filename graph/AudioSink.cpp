/*
 * Keeps views of the last block and frame received, forwarding both unchanged.
 */
#include "graph/AudioSink.h"

namespace tavrin {

void AudioSink::audio(mtrixref<float, 2> received, AudioNodeBase* caller)
{
    block = received;
    AudioNode::audio(received, caller);
}

void AudioSink::FFTAudio(cmtrixref<float, 2> received, int receivedPosition, AudioNodeBase* caller)
{
    spectrum = received;
    position = receivedPosition;
    AudioNode::FFTAudio(received, receivedPosition, caller);
}

void AudioSink::clearReceived() noexcept
{
    block = {};
    spectrum = {};
    position = 0;
}

void AudioSink::prepare(AudioNodeBase* caller)
{
    // The views are cleared before `prepared` is set, so an empty block means nothing has arrived
    // since this prepare.
    clearReceived();
    prepared = true;
    floodPrepare(caller);
}

}  // namespace tavrin
