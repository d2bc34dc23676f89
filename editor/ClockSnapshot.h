#pragma once
// What the clock-synchronisation plots draw, copied from a buffer tracker: its history rings
// slot by slot with their counts, and the few numbers the pictures need. The plots paint from
// the copy only, so a tracker that a chain rebuild destroys is never read by a paint; the
// copy is taken while the tracker is known to exist (under the processor's graph mutex).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin {

class BufferTracker;

struct ClockSnapshot {
    // The lag window of the tracker's quantile estimator: slots, values added and removed.
    std::vector<double> lagSlots;
    std::size_t lagsAdded = 0;
    std::size_t lagsRemoved = 0;
    std::size_t probabilityCount = 0;
    // Per request: the lag estimate plus the latency offset; the quantiles; the FIFO fill.
    std::vector<double> latencySlots;
    std::size_t latencyCount = 0;
    std::vector<double> quantileSlots;
    std::size_t quantileCount = 0;
    std::vector<std::int64_t> fillSlots;
    std::size_t fillCount = 0;

    std::uint64_t requests = 0;
    double hostPeriodSeconds = 0.0;
    double latencyOffsetSeconds = 0.0;
    std::size_t fifoFloats = 0;
    int deviceChannels = 0;
};

// [message thread, the tracker kept alive and not being prepared] Copies `tracker` into
// `snapshot`, reusing its storage.
void takeClockSnapshot(const BufferTracker& tracker, ClockSnapshot& snapshot);
// [message thread, the tracker kept alive] Copies only what the tracker publishes for readers
// on other threads at any time, a preparation included: the history rings and the counters.
// `latencyOffsetSeconds` and `deviceChannels`, which a preparation sets, stay as they are.
void takeClockHistories(const BufferTracker& tracker, ClockSnapshot& snapshot);

}  // namespace tavrin
