#pragma once
// Device-fed ambisonic chain for host blocks shorter than 4 ms: the array processing runs on
// the device's 4 ms blocks, and the tracker bridges the clocks behind the synthesis, at the
// oversampled rate, so the host pulls short blocks straight out of it:
//   in → analysis → notch 8 kHz → notch 16 kHz → RawZuroFilter → Oversample → synthesis
//      → BufferTracker → Resample_4 → DeemphasisFilter → out,   in → extract.

#include "input/DeviceZuroChain.h"

namespace tavrin {

class HardwareInputZuroPre2 : public DeviceZuroChain {
public:
    // The tracker's fixed latency offset.
    static constexpr double trackerLatencyOffset = 0.0052;

    // order 1..5 (std::invalid_argument otherwise); `clock` as the tracker takes it.
    HardwareInputZuroPre2(int order, ParPool* pool, const TrackerClock& clock = SteadyTrackerClock::instance());
    ~HardwareInputZuroPre2() override = default;
};

}  // namespace tavrin
