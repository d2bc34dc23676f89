/*
 * Stores the four stream parameters and passes parameter changes, blocks and frames across the
 * node's links. Each setter compares the incoming value with the stored one, stores a change and
 * calls its onSet hook. The hook copies the stored value and offers it to every link but the
 * sender, stopping at the first refusal. Receivers get `this` as their caller, so they do not send
 * the value straight back. Audio, pull, spectral, timestamp, break, prepare and release messages
 * go to every link but the sender, in link order.
 */
#include "graph/AudioNode.h"

namespace tavrin {

bool AudioNode::onSetN(AudioNodeBase* caller)
{
    // The value is read once before the flood, so every neighbour is offered the same number.
    const int value = n;
    return floodUntilRefused(caller, [&](AudioNodeBase& node) { return node.setN(value, this); });
}

bool AudioNode::onSetNch(AudioNodeBase* caller)
{
    const int value = nch;
    return floodUntilRefused(caller, [&](AudioNodeBase& node) { return node.setNch(value, this); });
}

bool AudioNode::onSetFs(AudioNodeBase* caller)
{
    const double value = fs;
    return floodUntilRefused(caller, [&](AudioNodeBase& node) { return node.setFs(value, this); });
}

bool AudioNode::onSetFFTSize(AudioNodeBase* caller)
{
    const int size = fftSize;
    const int frames = n;
    // Both values travel together, so a receiver stores the pair in one step rather than through
    // separate size and frame floods.
    return floodUntilRefused(caller,
                             [&](AudioNodeBase& node) { return node.setFFTSize(size, frames, this); });
}

bool AudioNode::setN(int value, AudioNodeBase* caller)
{
    // An unchanged value returns true without flooding, which is what ends a flood that comes back
    // to this node around a cycle of links.
    if (n == value) return true;
    n = value;
    return onSetN(caller);
}

bool AudioNode::setNch(int value, AudioNodeBase* caller)
{
    if (nch == value) return true;
    nch = value;
    return onSetNch(caller);
}

bool AudioNode::setFs(double value, AudioNodeBase* caller)
{
    // NaN on either side compares as the same rate, so setFs(NaN) on a node at 48000 stores
    // nothing and returns true.
    if (sameRate(fs, value)) return true;
    fs = value;
    return onSetFs(caller);
}

bool AudioNode::setFFTSize(int size, int frames, AudioNodeBase* caller)
{
    // Both must match to count as unchanged; with fftSize 1024 and n 512, setFFTSize(1024, 256)
    // stores n = 256 and floods through onSetFFTSize, not onSetN.
    if (fftSize == size && n == frames) return true;
    fftSize = size;
    n = frames;
    return onSetFFTSize(caller);
}

void AudioNode::audio(mtrixref<float, 2> block, AudioNodeBase* caller)
{
    forEachOther(caller, [&](AudioNodeBase& node) { node.audio(block, this); });
}

void AudioNode::requestAudio(double seconds, AudioNodeBase* caller)
{
    forEachOther(caller, [&](AudioNodeBase& node) { node.requestAudio(seconds, this); });
}

void AudioNode::FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller)
{
    forEachOther(caller, [&](AudioNodeBase& node) { node.FFTAudio(spectrum, position, this); });
}

void AudioNode::timestamp(TimePoint t, AudioNodeBase* caller)
{
    forEachOther(caller, [&](AudioNodeBase& node) { node.timestamp(t, this); });
}

void AudioNode::streamBreak(AudioNodeBase* caller)
{
    forEachOther(caller, [&](AudioNodeBase& node) { node.streamBreak(this); });
}

void AudioNode::floodPrepare(AudioNodeBase* caller)
{
    forEachOther(caller, [&](AudioNodeBase& node) { node.prepare(this); });
}

void AudioNode::floodRelease(AudioNodeBase* caller)
{
    forEachOther(caller, [&](AudioNodeBase& node) { node.release(this); });
}

void AudioNode::release(AudioNodeBase* caller)
{
    // The flag is cleared before the flood, so this node is already marked released when its
    // neighbours are.
    prepared = false;
    floodRelease(caller);
}

}  // namespace tavrin
