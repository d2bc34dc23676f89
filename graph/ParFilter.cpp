/*
 * Runs one cycle for each block or frame that comes from `in`, handing the work to the pool or
 * doing it inline.
 */
#include "graph/ParFilter.h"

namespace tavrin {

void ParFilter::audio(mtrixref<float, 2>, AudioNodeBase* caller)
{
    if (fromInput(caller)) runCycle();
}

void ParFilter::FFTAudio(cmtrixref<float, 2>, int, AudioNodeBase* caller)
{
    if (fromInput(caller)) runCycle();
}

void ParFilter::runCycle()
{
    beforeWork();
    if (pool != nullptr)
        pool->work(this);
    else
        work();
    afterWork();
}

}  // namespace tavrin
