#pragma once
// The base of filters whose per-block work can be split: for every block or frame that enters
// through `in`, beforeWork() readies the shares, the pool runs work() on each of its threads
// (or work() runs inline when there is no pool), and afterWork() completes the block and
// pushes the result from `out`. Blocks and frames from any other side are dropped.

#include "graph/Filter.h"
#include "graph/ParPool.h"
#include "graph/ParTask.h"

namespace tavrin {

class ParFilter : public Filter, public ParTask {
public:
    // `pool` may be null: work() then runs inline on the delivering thread.
    explicit ParFilter(ParPool* pool = nullptr) : pool(pool) {}

    // [audio thread] Drives one cycle when `caller` is `in` (the port has just stored the view).
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    void FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller) override;

    // [audio thread, delivering thread only] Reads the input from `in` and readies the shares.
    virtual void beforeWork() {}
    // [audio thread, delivering thread only] Completes the block and pushes it from `out`.
    virtual void afterWork() {}

    // The pool that runs the shares; null for inline work. Set at construction.
    ParPool* pool;

private:
    void runCycle();
};

}  // namespace tavrin
