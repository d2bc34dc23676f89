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

void AudioNodeBase::link(AudioNodeBase& a, AudioNodeBase& b)
{
    a.links.push_back(&b);
    b.links.push_back(&a);
    noteLinkChange();
}

bool AudioNodeBase::setFFTSize(int, int, AudioNodeBase* caller) { return onSetFFTSize(caller); }
bool AudioNodeBase::setN(int, AudioNodeBase* caller) { return onSetN(caller); }
bool AudioNodeBase::setNch(int, AudioNodeBase* caller) { return onSetNch(caller); }
bool AudioNodeBase::setFs(double, AudioNodeBase* caller) { return onSetFs(caller); }

}  // namespace tavrin
