#pragma once
// Device-fed ambisonic chain for host blocks of 4 ms or more: the tracker bridges the clocks at
// the device side, ahead of the array processing, and the six-tap resampler follows the device
// clock at the oversampled rate:
//   in → BufferTracker → analysis → notch 8 kHz → notch 16 kHz → RawZuroFilter → Oversample
//      → synthesis → Resample_4 → DeemphasisFilter → out,   in → extract.
// One host request pulls about one host block of device frames out of the tracker (the hop),
// and the resampler turns each synthesised block into exactly one host block. The resampler's
// output length is the host block, from which it derives its input length, and so on up to
// the tracker's output: no reblocking is needed behind it (a reblocking to about 4 ms there
// would hand the host several pieces per request, of which it keeps one).

#include "input/DeviceZuroChain.h"

namespace tavrin {

class HardwareInputZuro2 : public DeviceZuroChain {
public:
    // order 1..5 (std::invalid_argument otherwise); `clock` as the tracker takes it.
    HardwareInputZuro2(int order, ParPool* pool, const TrackerClock& clock = SteadyTrackerClock::instance());
    ~HardwareInputZuro2() override = default;

protected:
    // The tracker's latency offset: half a device block, in single precision.
    void beforePreparation() override;
};

}  // namespace tavrin
