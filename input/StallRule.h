#pragma once
// When a device input counts as stalled: it is not running, it delivers fewer channels than
// the array has (a port is missing, so the samples it gives are not the array's), or its
// callbacks stop. Time limits count in device periods: 16 periods after the start for the
// first callback, then a gap of more than 8 periods between callbacks. A period is the longer
// of the graph's block and the device's latest callback: a device whose period is longer than
// the block (a 2048-frame JACK period against 192-frame blocks) would otherwise be declared
// stalled between two healthy callbacks.

#include <chrono>

namespace tavrin {

struct DeviceStallFacts {
    using TimePoint = std::chrono::steady_clock::time_point;

    bool playing = false;            // the device runs its callbacks
    bool stopped = true;             // the device reported that it stopped
    int requiredChannels = 0;        // the array's channel count
    int activeChannels = 0;          // channels the device says it delivers
    int latestDeliveredChannels = 0; // channels the latest callback delivered (if one came)
    int blockFrames = 0;             // the graph's block length (n)
    int periodFrames = 0;            // the device's latest callback length (or its buffer size)
    double rate = 0.0;               // the device's running rate, else the node's rate
    TimePoint startTime{};           // when the device was started; epoch = never
    TimePoint lastCallback{};        // latest callback; epoch = none yet
    TimePoint now{};
};

// [message thread] Whether the device has stopped delivering. A device whose period cannot be
// timed (no rate, no length) counts as stalled: nothing could tell that it is not.
[[nodiscard]] bool deviceStalled(const DeviceStallFacts& facts) noexcept;

}  // namespace tavrin
