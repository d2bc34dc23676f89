/*
 * Records every message in `log` before deciding what to do with it, so refused and terminal calls
 * leave a trace too. Each setter checks its refuse value first: a match stores the value and
 * returns false without reaching AudioNode; a terminal spy stores and accepts; otherwise
 * AudioNode's own setter runs and its result is returned. The other messages forward to AudioNode
 * only when the spy is not terminal. `received` and `count` scan the whole log by message name.
 */
#include "support/SpyNode.h"

namespace tavrin::test {

bool SpyNode::setN(int v, AudioNodeBase* caller)
{
    // The message is a string literal, so the string_view kept in the record stays valid for the
    // whole program.
    log.push_back({"setN", caller, static_cast<double>(v)});
    // An unset optional never compares equal to an int, so only a set refuse value that matches
    // exactly refuses.
    if (refuseN == v) {
        // The offered value is stored even though it is refused, so a test can see what arrived;
        // AudioNode's setter is not called.
        n = v;
        return false;
    }
    if (terminal) {
        n = v;
        return true;
    }
    // Neither refused nor terminal: AudioNode's setter decides, and its answer is returned
    // unchanged.
    return AudioNode::setN(v, caller);
}

bool SpyNode::setNch(int v, AudioNodeBase* caller)
{
    log.push_back({"setNch", caller, static_cast<double>(v)});
    if (refuseNch == v) {
        nch = v;
        return false;
    }
    if (terminal) {
        nch = v;
        return true;
    }
    return AudioNode::setNch(v, caller);
}

bool SpyNode::setFs(double v, AudioNodeBase* caller)
{
    log.push_back({"setFs", caller, v});
    if (refuseFs == v) {
        fs = v;
        return false;
    }
    if (terminal) {
        fs = v;
        return true;
    }
    return AudioNode::setFs(v, caller);
}

bool SpyNode::setFFTSize(int f, int v, AudioNodeBase* caller)
{
    // setFFTSize has no refuse option; the FFT size is logged as `value` and the block length as
    // `second`.
    log.push_back({"setFFTSize", caller, static_cast<double>(f), v});
    if (terminal) {
        fftSize = f;
        n = v;
        return true;
    }
    return AudioNode::setFFTSize(f, v, caller);
}

void SpyNode::audio(mtrixref<float, 2> block, AudioNodeBase* caller)
{
    // The block's data pointer is logged instead of its samples, so a test can tell which buffer
    // was passed on.
    log.push_back({"audio", caller, 0.0, 0, block.data});
    lastBlock = block;
    if (!terminal) AudioNode::audio(block, caller);
}

void SpyNode::FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller)
{
    // The frame position goes in `value` and the real-part pointer in `data`.
    log.push_back({"FFTAudio", caller, static_cast<double>(position), 0, spectrum.re});
    lastSpectrum = spectrum;
    if (!terminal) AudioNode::FFTAudio(spectrum, position, caller);
}

void SpyNode::requestAudio(double seconds, AudioNodeBase* caller)
{
    log.push_back({"requestAudio", caller, seconds});
    if (!terminal) AudioNode::requestAudio(seconds, caller);
}

void SpyNode::timestamp(TimePoint t, AudioNodeBase* caller)
{
    // The time point is logged as seconds since its clock's epoch.
    log.push_back({"timestamp", caller, std::chrono::duration<double>(t.time_since_epoch()).count()});
    if (!terminal) AudioNode::timestamp(t, caller);
}

void SpyNode::prepare(AudioNodeBase* caller)
{
    log.push_back({"prepare", caller});
    // `prepared` is set even on a terminal spy, which stops the flood here.
    prepared = true;
    if (!terminal) floodPrepare(caller);
}

void SpyNode::release(AudioNodeBase* caller)
{
    log.push_back({"release", caller});
    prepared = false;
    if (!terminal) floodRelease(caller);
}

std::vector<Received> SpyNode::received(std::string_view message) const
{
    // Builds a new vector, so calling this allocates.
    std::vector<Received> result;
    for (const auto& r : log)
        if (r.message == message) result.push_back(r);
    return result;
}

std::size_t SpyNode::count(std::string_view message) const
{
    std::size_t total = 0;
    for (const auto& r : log) total += r.message == message ? 1 : 0;
    return total;
}

}  // namespace tavrin::test
