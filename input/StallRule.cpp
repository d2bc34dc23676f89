/*
 * Decides from one snapshot of device facts whether a device input counts as stalled: run state
 * and channel counts first, then callback timing measured in device periods.
 */
#include "input/StallRule.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

bool deviceStalled(const DeviceStallFacts& facts) noexcept
{
    using Seconds = std::chrono::duration<double>;
    if (!facts.playing || facts.stopped) return true;
    if (facts.activeChannels < facts.requiredChannels) return true;
    const bool called = facts.lastCallback != DeviceStallFacts::TimePoint{};
    if (called && facts.latestDeliveredChannels < facts.requiredChannels) return true;

    const int unitFrames = std::max(facts.blockFrames, facts.periodFrames);
    if (unitFrames <= 0 || !(facts.rate > 0.0) || !std::isfinite(facts.rate)) return true;
    const double unit = unitFrames / facts.rate;

    // At 48 kHz with 192-frame blocks and a 2048-frame period, a unit is about 42.7 ms, so a gap
    // under about 341 ms keeps the device alive.
    if (called && Seconds(facts.now - facts.lastCallback).count() < 8.0 * unit) return false;
    return Seconds(facts.now - facts.startTime).count() > 16.0 * unit;
}

}  // namespace tavrin
