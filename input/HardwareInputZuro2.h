#pragma once
// Device-fed ambisonic chain for host blocks of 4 ms or more: the tracker bridges the clocks at
// the device side, ahead of the array processing, and the six-tap resampler follows the device
// clock at the oversampled rate before the output is re-cut to about 4 ms blocks:
//   in → BufferTracker → analysis → notch 8 kHz → notch 16 kHz → RawZuroFilter → Oversample
//      → synthesis → Resample_4 → PeriodReblock → DeemphasisFilter → out,   in → extract.

#include "dsp/PeriodReblock.h"
#include "input/DeviceZuroChain.h"

namespace tavrin {

class HardwareInputZuro2 : public DeviceZuroChain {
public:
    // order 1..5 (std::invalid_argument otherwise); `clock` as the tracker takes it.
    HardwareInputZuro2(int order, ParPool* pool, const TrackerClock& clock = SteadyTrackerClock::instance());
    ~HardwareInputZuro2() override = default;

    PeriodReblock reblock{0.004f};

protected:
    // The tracker's latency offset: half a device block, in single precision.
    void beforePreparation() override;
};

}  // namespace tavrin
