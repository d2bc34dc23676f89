#include "input/HardwareInputZuro2.h"

#include "graph/connect.h"

#include <cmath>

namespace tavrin {

HardwareInputZuro2::HardwareInputZuro2(int order, ParPool* pool, const TrackerClock& clock)
    : DeviceZuroChain(order, pool, true, clock)
{
    connect(in, extract);
    connect(in, tracker);
    connect(tracker, analysis);
    connect(analysis, notch8k);
    connect(notch8k, notch16k);
    connect(notch16k, zuro);
    connect(zuro, oversample);
    connect(oversample, synthesis);
    connect(synthesis, resample4);
    connect(resample4, deemphasis);
    connect(deemphasis, out);
    // The analysis completes each block one block later: the resampler receives the frames of
    // the request before.
    resample4.upstreamLagsOneBlock = true;
}

void HardwareInputZuro2::beforePreparation()
{
    const bool known = in.n > 0 && in.fs > 0.0 && std::isfinite(in.fs);
    tracker.latencyOffset = known ? static_cast<double>(static_cast<float>(0.5 * in.n / in.fs)) : 0.0;
}

}  // namespace tavrin
