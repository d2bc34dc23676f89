#pragma once
// Stand-in chain until the array chains exist: copies each block into its own output buffer
// and pushes it on, channel for channel. Having storage of its own, it holds the chain to the
// same limit as a real one: a block may not be longer than the prepared block length.

#include "graph/Filter.h"

namespace tavrin {

class PassThroughFilter : public Filter {
public:
    // [audio thread] From `in`: copies min(block channels, out.nch) channels of the block to
    // `out.buffer` (channels beyond are zero) and pushes it. Precondition: the block has at
    // most `out.n` frames (the host bridge cuts longer host blocks).
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
};

}  // namespace tavrin
