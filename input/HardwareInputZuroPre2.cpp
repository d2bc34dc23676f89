/*
 * Links the short-block ambisonic chain with the tracker behind the synthesis, feeding the
 * resampler. The tracker's latency offset is set once here rather than at preparation.
 */
#include "input/HardwareInputZuroPre2.h"

#include "graph/connect.h"

namespace tavrin {

HardwareInputZuroPre2::HardwareInputZuroPre2(int order, ParPool* pool, const TrackerClock& clock)
    : DeviceZuroChain(order, pool, false, clock)
{
    tracker.latencyOffset = trackerLatencyOffset;
    connect(in, extract);
    connect(in, analysis);
    connect(analysis, notch8k);
    connect(notch8k, notch16k);
    connect(notch16k, zuro);
    connect(zuro, oversample);
    connect(oversample, synthesis);
    connect(synthesis, tracker);
    connect(tracker, resample4);
    connect(resample4, deemphasis);
    connect(deemphasis, out);
}

}  // namespace tavrin
