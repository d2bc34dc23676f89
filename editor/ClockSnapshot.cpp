/*
 * Fills a ClockSnapshot from a BufferTracker in two layers. takeClockHistories copies what readers
 * may take at any time: the lag window, the three history rings with their counts, and the atomic
 * counters. takeClockSnapshot runs that copy, then adds the latency offset and the device channel
 * count, which a preparation sets. The plots read only this copy.
 */
#include "editor/ClockSnapshot.h"

#include "graph/buffertracker.h"

namespace tavrin {

void takeClockSnapshot(const BufferTracker& tracker, ClockSnapshot& snapshot)
{
    takeClockHistories(tracker, snapshot);
    snapshot.latencyOffsetSeconds = tracker.latencyOffset;
    snapshot.deviceChannels = tracker.in.nch;
}

void takeClockHistories(const BufferTracker& tracker, ClockSnapshot& snapshot)
{
    const auto& lags = tracker.lagQuantiles;
    // Resizing to the window size lets a reused snapshot keep its allocation while the window size
    // stays the same.
    snapshot.lagSlots.resize(lags.window());
    // Counts first, slots after: a slot can only be newer than the counts say, never older.
    snapshot.lagsAdded = lags.added();
    snapshot.lagsRemoved = lags.removed();
    for (std::size_t i = 0; i < snapshot.lagSlots.size(); ++i) snapshot.lagSlots[i] = lags.windowValue(i);
    snapshot.probabilityCount = BufferTracker::quantileCount;
    snapshot.latencyCount = tracker.latencyHistory.snapshot(snapshot.latencySlots);
    snapshot.quantileCount = tracker.quantileHistory.snapshot(snapshot.quantileSlots);
    snapshot.fillCount = tracker.fillHistory.snapshot(snapshot.fillSlots);
    snapshot.requests = tracker.requests.load(std::memory_order_relaxed);
    snapshot.hostPeriodSeconds = tracker.hostPeriod.load(std::memory_order_relaxed);
    snapshot.fifoFloats = tracker.fifoCapacity();
}

}  // namespace tavrin
