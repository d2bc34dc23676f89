/*
 * Links two nodes, then makes their stream parameters and prepared state agree. Each argument is
 * first mapped to the port that carries links (a Filter's `out` upstream, its `in` downstream),
 * and a pair already linked is refused before anything changes. How far reconciliation goes
 * depends on the concrete types: a non-AudioNode upstream stops after linking, a non-AudioNode
 * downstream only receives upstream values, and two AudioNodes exchange values both ways.
 */
#include "graph/connect.h"

#include "graph/AudioNode.h"
#include "graph/Filter.h"

#include <algorithm>

namespace tavrin {

namespace {

AudioNodeBase& upstreamPort(AudioNodeBase& node)
{
    if (auto* filter = dynamic_cast<Filter*>(&node)) return filter->out;
    return node;
}

AudioNodeBase& downstreamPort(AudioNodeBase& node)
{
    if (auto* filter = dynamic_cast<Filter*>(&node)) return filter->in;
    return node;
}

// Hands U's non-zero parameters to a node that keeps none of its own.
void announceTo(AudioNode& u, AudioNodeBase& d)
{
    // Zero means unset, so only values U actually has are passed on.
    if (u.fs != 0.0) d.setFs(u.fs, &u);
    if (u.n != 0) d.setN(u.n, &u);
    if (u.fftSize != 0) d.setFFTSize(u.fftSize, u.n, &u);
    if (u.nch != 0) d.setNch(u.nch, &u);
}

void reconcile(AudioNode& u, AudioNode& d)
{
    // Upstream wins; downstream fills gaps. Example: u.fs 48000, d.fs 44100 gives d 48000; u.fs 0,
    // d.fs 44100 gives u 44100.
    if (u.fs != 0.0)
        d.setFs(u.fs, &u);
    else if (d.fs != 0.0)
        u.setFs(d.fs, &d);

    if (u.n != 0)
        d.setN(u.n, &u);
    else if (d.n != 0)
        u.setN(d.n, &d);

    if (u.fftSize != 0)
        d.setFFTSize(u.fftSize, u.n, &u);
    else if (d.fftSize != 0)
        u.setFFTSize(d.fftSize, d.n, &d);

    if (u.nch != 0)
        d.setNch(u.nch, &u);
    else if (d.nch != 0)
        u.setNch(d.nch, &d);
}

}  // namespace

bool connect(AudioNodeBase& a, AudioNodeBase& b)
{
    AudioNodeBase& up = upstreamPort(a);
    AudioNodeBase& down = downstreamPort(b);
    // Checked before linking, so a refused pair keeps its links and parameters untouched.
    if (std::find(up.links.begin(), up.links.end(), &down) != up.links.end()) return false;

    AudioNodeBase::link(up, down);

    auto* u = dynamic_cast<AudioNode*>(&up);
    if (u == nullptr) return true;
    auto* d = dynamic_cast<AudioNode*>(&down);
    if (d == nullptr) {
        announceTo(*u, down);
        return true;
    }

    reconcile(*u, *d);
    // Equal prepared states need nothing.
    if (u->prepared && !d->prepared)
        d->prepare(u);
    else if (!u->prepared && d->prepared)
        d->release(u);
    return true;
}

}  // namespace tavrin
