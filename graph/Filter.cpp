/*
 * Relays a filter's traffic between its two ports: a call that arrives from `in` continues at
 * `out`, and a call from any other caller goes back through `in`. Parameter handlers copy the
 * value across and stop once the other port already holds it. Data, requests, time stamps, prepare
 * and release pass on unchanged, and stream breaks travel downstream only.
 */
#include "graph/Filter.h"

namespace tavrin {

Filter::Filter()
{
    // Fresh ports carry no parameters, so linking hands nothing over.
    link(*this, in);
    link(*this, out);
}

bool Filter::onSetN(AudioNodeBase* caller)
{
    auto [from, to] = crossing(caller);
    // Equal values end the exchange here, so a change that the other port reports back is not
    // passed across a second time.
    if (to.n == from.n) return true;
    to.n = from.n;
    return to.onSetN(this);
}

bool Filter::onSetNch(AudioNodeBase* caller)
{
    auto [from, to] = crossing(caller);
    if (to.nch == from.nch) return true;
    to.nch = from.nch;
    return to.onSetNch(this);
}

bool Filter::onSetFs(AudioNodeBase* caller)
{
    auto [from, to] = crossing(caller);
    if (sameRate(to.fs, from.fs)) return true;
    to.fs = from.fs;
    return to.onSetFs(this);
}

bool Filter::onSetFFTSize(AudioNodeBase* caller)
{
    auto [from, to] = crossing(caller);
    // The FFT size travels with the block length n, so the two are compared and copied together,
    // and a change in either one crosses.
    if (to.fftSize == from.fftSize && to.n == from.n) return true;
    to.fftSize = from.fftSize;
    to.n = from.n;
    return to.onSetFFTSize(this);
}

void Filter::audio(mtrixref<float, 2> block, AudioNodeBase* caller)
{
    if (fromInput(caller))
        out.audio(block, this);
    else
        in.audio(block, this);
}

void Filter::FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller)
{
    if (fromInput(caller))
        out.FFTAudio(spectrum, position, this);
    else
        in.FFTAudio(spectrum, position, this);
}

void Filter::requestAudio(double seconds, AudioNodeBase* caller)
{
    if (fromInput(caller))
        out.requestAudio(seconds, this);
    else
        in.requestAudio(seconds, this);
}

void Filter::timestamp(TimePoint t, AudioNodeBase* caller)
{
    if (fromInput(caller))
        out.timestamp(t, this);
    else
        in.timestamp(t, this);
}

void Filter::streamBreak(AudioNodeBase* caller)
{
    // A break that arrives from `out` goes no further.
    if (fromInput(caller)) out.streamBreak(this);
}

void Filter::prepare(AudioNodeBase* caller)
{
    if (fromInput(caller))
        out.prepare(this);
    else
        in.prepare(this);
}

void Filter::release(AudioNodeBase* caller)
{
    if (fromInput(caller))
        out.release(this);
    else
        in.release(this);
}

}  // namespace tavrin
