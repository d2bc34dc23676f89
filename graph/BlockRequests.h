#pragma once
// Stops pull requests: a `requestAudio` reaching it from either side goes no further. Placed
// in front of a pull-driven reblocking stage so that the host's request is answered there and
// never reaches the push-driven part of the chain upstream. Everything else passes as through
// any filter.

#include "graph/Filter.h"

namespace tavrin {

class BlockRequests : public Filter {
public:
    BlockRequests() = default;
    ~BlockRequests() override = default;

    // [audio thread] Does nothing.
    void requestAudio(double seconds, AudioNodeBase* caller) override;
};

}  // namespace tavrin
