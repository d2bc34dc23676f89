#include "dsp/FFTPlanPrewarm.h"

#include "dsp/FFTPlanCache.h"

#include <exception>

namespace tavrin {

void prewarmFftPlans(std::stop_token stop)
{
    for (int length = 2; length <= longestChainFftLength && !stop.stop_requested(); length *= 2)
        FFTPlanCache::keep(length);
}

FftPlanPrewarm::FftPlanPrewarm()
    : thread([](std::stop_token stop) {
          try {
              prewarmFftPlans(stop);
          } catch (const std::exception&) {
              // Left to the chain's prepare, which plans the same lengths and reports failures.
          }
      })
{
}

}  // namespace tavrin
