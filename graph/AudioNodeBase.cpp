#include "graph/AudioNodeBase.h"

#include <algorithm>

namespace tavrin {

AudioNodeBase::~AudioNodeBase()
{
    for (AudioNodeBase* neighbour : links) {
        if (neighbour == nullptr) continue;
        auto& theirs = neighbour->links;
        if (auto it = std::find(theirs.begin(), theirs.end(), this); it != theirs.end()) theirs.erase(it);
    }
    if (!links.empty()) noteLinkChange();
}

namespace {
// Room for `more` further entries, grown geometrically.
void makeRoom(std::vector<AudioNodeBase*>& links, std::size_t more)
{
    if (links.capacity() - links.size() >= more) return;
    links.reserve(std::max(links.size() + more, 2 * links.capacity()));
}
}  // namespace

void AudioNodeBase::link(AudioNodeBase& a, AudioNodeBase& b)
{
    // All or nothing: the room on both sides is made first, so the appends cannot throw and
    // no node ever lists a neighbour that does not list it back (it would dangle once that
    // neighbour is destroyed).
    makeRoom(a.links, 1);
    makeRoom(b.links, &a == &b ? 2 : 1);
    a.links.push_back(&b);
    b.links.push_back(&a);
    noteLinkChange();
}

bool AudioNodeBase::setFFTSize(int, int, AudioNodeBase* caller) { return onSetFFTSize(caller); }
bool AudioNodeBase::setN(int, AudioNodeBase* caller) { return onSetN(caller); }
bool AudioNodeBase::setNch(int, AudioNodeBase* caller) { return onSetNch(caller); }
bool AudioNodeBase::setFs(double, AudioNodeBase* caller) { return onSetFs(caller); }

}  // namespace tavrin
