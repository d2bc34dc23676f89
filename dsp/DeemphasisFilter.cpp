/*
 * Redesigns the single cascade at the current input rate, before RationalFilter's own preparation.
 */
#include "dsp/DeemphasisFilter.h"

#include "dsp/Deemphasis.h"
#include "dsp/SectionFactoring.h"

#include <cmath>

namespace tavrin {

void DeemphasisFilter::prepare(AudioNodeBase* caller)
{
    const auto designRate = static_cast<float>(in.fs);
    // One empty cascade first, so an unusable rate leaves a pass-through.
    cascades.assign(1, {});
    if (designRate > 0.0f && std::isfinite(designRate))
        cascades.front() = factorIntoSections(Deemphasis(highPassHz, shelfHz, 3, false, designRate, 0.0f));
    RationalFilter::prepare(caller);
}

}  // namespace tavrin
