#pragma once
// The filter that joins two clock domains. The array's audio interface pushes blocks into
// `in` from the device's I/O thread, at the device's rate and block length; the host pulls
// blocks out of `out` from its audio thread, one request per host block. Between the two sits
// a FIFO of interleaved samples.
//
// Per host request the tracker measures how far the host clock (the sum of the requests'
// lengths, which a host may vary from block to block) is ahead of the device clock (the lag), keeps robust statistics of the lag over the last 128 requests, derives a
// smoothed, slew-limited latency estimate, and from it the device-frame position up to which
// the host side reads. The movement of that position is the device rate measured in host
// time; it is re-announced downstream (within +-1 % of nominal) so that the resampler after
// the tracker follows the device clock. A request waits at most half its own length for late
// device data, and an overrun (either side a whole FIFO ahead of the other) restarts the
// tracking. History rings feed the diagnostic plots.
//
// Gaps and breaks (with `fadeAtDiscontinuities`, which the ambisonic device chains set; without
// it every frame passes bit for bit): the host side never steps from one stretch of the stream to
// another. A read that ends short (late data), a jump of the reader (skipping ahead, going back
// to a target that moved back) or a restart fades the frames it delivered out at their end, and
// the next frames fade in. A stream break from the device (periods it lost; the splice lies in
// the device block after the mark) is marked at the FIFO's end: the frames before the break fade
// out, one device block and `breakGuardFrames` after it are silenced and the rest fade in,
// without moving the reader. A reader already within a fade of the mark (close behind a device
// that came late) fades out from the first frame it has not delivered to the mark: starting
// the fade part-way down would be a step. With less than a sixteenth of a fade left before the
// mark (a reader that had caught up with the device when its late block came), the fade-out
// takes that sixteenth from the reader on, past the mark: the frames up to the reader went out
// whole, and silence right after them would be the very step the break's dip is there to avoid
// (most marks follow a late callback whose data goes on unbroken; a splice that is really there
// and this close behind the reader cannot be faded out in any case). Reads that deliver nothing
// cannot fade out what went out before them: when that ended whole, the next read takes up right
// behind it, without a fade-in, wherever those reads moved the reader; and a fade-out shorter
// than a sixteenth of a fade (a late read or a moved-back target that finds only a few frames) is
// not made: the stretch stays whole, and its frames wait for the next read. A read that leaves
// less than a fade in the FIFO while the device is late by most of a period fades out at its end
// as a late read does, for a stop or a break may follow right there. A step in the capsule
// signals is a click that the array processor makes far louder than the signal.
// Discontinuities and breaks are counted either way.
//
// While no device frames came since the previous request (a stream run dry, or a host catching
// up with a burst of requests) the reader never goes back over the frames it delivered: the lag
// then rises by host time alone, and each fresh estimate moves the target back. A device that
// stays away gives silence, and a burst goes on where it was, not the last stretch again and
// again. A stream that already ended faded is not faded out a second time.
//
// Time and audio stay aligned: every time-stamped device block advances the FIFO by its frames,
// as silence when it is dropped or rejected. Frames the output block has no room for (a device
// faster than the block's headroom allows) stay in the FIFO for the next request rather than
// being skipped; every device chain gives the tracker 3 to 6 frames of headroom per request
// through the resampler behind it, which covers drifts far beyond the tracking range. A request
// that sets the estimate afresh from the raw lag (the first after a restart, late data, a lag
// jump) moves the reader to the target whatever the output block holds, and announces no rate:
// its target moved by a stall, not by the device clock.
//
// Threads:
//  - [device thread] audio, timestamp. They take `mutex` for the copy into the FIFO and the
//    update of its count (or of the time ring), so that prepare, release and the processor's
//    FIFO reset, which swap or reset those under the same mutex, never pull storage away
//    from under a copy; the device thread waits at most for such a swap.
//  - [audio thread] requestAudio (the host). It copies out of the FIFO without a lock (the
//    FIFO is single-producer single-consumer, counts are atomics) and takes `mutex` only to
//    wait for late data. The device side does not look at the reader: a device that gets a
//    whole FIFO ahead (overrun) can overwrite samples while the host copies them; that
//    request or the next one sees the overrun and restarts.
//  - [message thread, graph mutex held, no request running] prepare, release, resetTimers.
//    resetFifoCounts runs after the processor's re-prepare, while the host is not processing.
//  - [any thread] the plots read the history rings, `requests`, `hostPeriod` and the lag
//    window without a lock (slot reads via load / windowValue).

#include "graph/Filter.h"
#include "graph/OnlineQuantile.h"
#include "graph/RingView.h"
#include "graph/TrackerClock.h"
#include "graph/ring_buffer.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrin {

class BufferTracker : public Filter {
public:
    // The argument is not used. `clock` is what requestAudio reads and waits on; it must
    // outlive the tracker.
    explicit BufferTracker(float unused = 0.0f,
                           const TrackerClock& clock = SteadyTrackerClock::instance());
    ~BufferTracker() override = default;

    // Empty until the lag window is full (255 lag values after a restart), then
    // `latencyOffset`.
    [[nodiscard]] std::optional<double> getLatency() const override;
    // The block lengths of the two sides are independent.
    bool onSetN(AudioNodeBase* caller) override;
    // A rate crosses only from `in` to `out`, never back.
    bool onSetFs(AudioNodeBase* caller) override;

    // [device thread] Appends the block to the FIFO and wakes a waiting request; an empty block
    // changes nothing. A block whose
    // channel count differs from the prepared one, or larger than the FIFO, is rejected and
    // counted in `rejectedBlocks`. A rejected block, or one that `dropInput` discards, still
    // advances the FIFO by its frames (at most one prepared device block) as silence: its
    // time stamp was counted, so the audio must be too, or every later target would sit one
    // block ahead of the data.
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    // [audio thread] Answers one host request by pushing at most out.n frames from `out`;
    // never passes the request upstream. Allocates nothing. A request whose length is not a
    // finite number of seconds in (0, 4 * bufferUnitSeconds] (a host rate of 0 gives one) is
    // answered with nothing, counted in `rejectedRequests`, and latches nothing.
    void requestAudio(double seconds, AudioNodeBase* caller) override;
    // [device thread] Records the arrival time of the block that follows; not passed on.
    void timestamp(TimePoint t, AudioNodeBase* caller) override;
    // [device thread] Marks a break in the device's stream at the FIFO's end (see above); not
    // passed on.
    void streamBreak(AudioNodeBase* caller) override;

    // [message thread] Sizes the FIFO (0.4 s of the faster side, at least) and the time ring
    // for the current parameters, then prepares as every filter does. A device stream without
    // a block length or rate gets no FIFO: its blocks are only counted.
    void prepare(AudioNodeBase* caller) override;
    // [message thread] Zeroes the FIFO counts and the fill history, then releases.
    void release(AudioNodeBase* caller) override;

    // [message thread] Restarts the tracking: statistics emptied, estimate unset, host period
    // unlatched, the out rate back to in.fs. The FIFO and its counts are kept.
    void resetTimers();
    // [message thread, host not processing] Forgets the FIFO's contents and the device blocks
    // seen (FIFO counts and time-ring count 0); the processor calls it with resetTimers after
    // a re-prepare.
    void resetFifoCounts();

    // [audio thread] Arrival time of device block `seen` − 1, the newest of the `seen` blocks
    // the caller counted (the epoch while none arrived). Reading the count again here could
    // pair a newer block's time with the older count: a lag one device period off.
    [[nodiscard]] TimePoint latestDeviceTime(std::size_t seen) const noexcept;
    // [any thread] Floats the FIFO holds.
    [[nodiscard]] std::size_t fifoCapacity() const noexcept { return capacityFloats.load(std::memory_order_relaxed); }

    static constexpr std::size_t lagWindow = 128;
    static constexpr std::size_t breakSlots = 16;  // breaks remembered ahead of the reader
    static constexpr std::size_t quantileCount = 3;

    struct SmoothingStage {
        double coefficient;
        double state;
    };
    // Single-producer single-consumer queue of interleaved samples; counts in floats.
    //  - writer.count: floats ever written. Device thread adds (release) under `mutex` after
    //    its copy; release and resetFifoCounts zero it under `mutex`; the host reads it
    //    (acquire), so it copies only slots whose writes it sees.
    //  - reader.count: the float position the host side consumed to. Host stores it (release)
    //    after its copy; the device loads it (acquire) before each copy in, so the host's
    //    reads of a slot happen before the device rewrites it when the FIFO wraps; release
    //    and resetFifoCounts zero it under `mutex`; the plots read it.
    //  - the slots (owned by `writer`, viewed by `reader`): swapped by prepare under `mutex`.
    //    The host copies out of them without a lock, behind the published writer count.
    struct Fifo {
        ring_buffer<float> writer;
        RingView<float> reader;
    };

    // Written by requestAudio (and the restarts), read by the plots.
    OnlineQuantile<double> lagQuantiles;               // lag values, seconds
    ring_buffer<double> quantileHistory{lagWindow * quantileCount};  // per request q(.5), q(63/64), q(127/128)
    ring_buffer<double> latencyHistory{lagWindow};     // per request the estimate + latencyOffset

    // Host-side state: requestAudio and the restarts only (never concurrently).
    // Slew limit per second of host time: 120 ppm, so a device clock up to 100 ppm off (a
    // plain crystal) is followed without skipping or repeating a frame.
    double slewPerSecond = 1.2e-4;
    std::vector<SmoothingStage> smoothingStages;  // three cascaded first-order smoothers
    double latencyEstimate;                      // seconds; DBL_MAX = unset
    double maxStep = 0.0;                        // largest change of the estimate in this request (slew × its length)
    double hostSeconds = 0.0;                    // host time since the restart: the lengths of the requests so far
    double jumpThreshold = 0.0;                  // a raw lag this far from the smoothed one is taken at once
    double devicePeriod = 0.0;                   // in.n / in.fs, set by prepare (under `mutex`); 0 = no device stream

    // Written by requestAudio and the restarts, read by the plots (relaxed: plain statistics).
    std::atomic<double> hostPeriod{0.0};         // seconds per request, latched; 0 = not latched
    std::atomic<std::uint64_t> requests{0};      // host requests since the last restart

    // Incremented by the debug menu, decremented by the audio threads.
    std::atomic<std::int32_t> dropInput{0};      // next device blocks to discard (stored as silence)
    std::atomic<std::int32_t> dropOutput{0};     // next host requests to answer with nothing

    float bufferUnitSeconds = 0.1f;              // the FIFO holds 4 units (0.4 s)
    float nominalRate = 0.0f;                    // out.fs at the last prepare: centre of the rate clamp

    ring_buffer<std::int64_t> fillHistory{1024};  // per request frames written beyond the target
    Fifo fifo;
    // fifo.writer.size() for lock-free readers (the plots); written by prepare under `mutex`.
    std::atomic<std::size_t> capacityFloats{0};
    // Arrival time per device block; count = blocks seen. Device thread writes the slot, then
    // publishes the count (release), both under `mutex`; prepare swaps the storage and
    // resetFifoCounts zeroes the count under `mutex`; the host reads without a lock (acquire).
    ring_buffer<TimePoint> deviceTimes;

    // Taken by the device thread for its copy and count update, by the host to wait, by
    // prepare / release / resetFifoCounts for their swaps and resets.
    std::mutex mutex;
    std::condition_variable dataArrived;          // notified after every stored device block

    double latencyOffset = 0.0;                   // seconds; set by the owner before prepare
    double targetPosition = 0.0;                  // device frames the host side should have read to

    // Device blocks rejected for a wrong channel count or a size beyond the FIFO (device
    // thread writes, anyone reads).
    std::atomic<std::uint64_t> rejectedBlocks{0};
    // Frames of rejected or dropped device blocks stored as silence (device thread writes,
    // anyone reads).
    std::atomic<std::uint64_t> silencedFrames{0};
    // Host requests refused for a length that is not finite or out of range (host thread
    // writes, anyone reads).
    std::atomic<std::uint64_t> rejectedRequests{0};
    // Reads that ended in a gap or a jump of the reader: each faded out (host thread writes,
    // anyone reads; relaxed).
    std::atomic<std::uint64_t> discontinuities{0};
    // Breaks marked in the device's stream, by frame position in the FIFO (device thread
    // publishes under `mutex`, the host reads; its count is the number of breaks marked).
    ring_buffer<std::int64_t> breaks{breakSlots};
    // Fade around gaps, jumps and breaks (above). Set by the owner [graph thread]; off at
    // construction.
    bool fadeAtDiscontinuities = false;
    // Frames after a break that the host side silences: where the tracker sits behind the
    // spectral processing, the spread of one frame, over which a break's click is smeared.
    // Set by the owner [graph thread]; 0 at construction.
    std::int64_t breakGuardFrames = 0;

private:
    void restart();
    void latchHostPeriod(double seconds);
    // Steps of one request: the new target position from this request's lag (statistics and
    // estimate updated), then the read up to it (floats copied into `out.buffer`).
    [[nodiscard]] double nextTargetPosition(TimePoint now, std::size_t blocksSeen);
    // Waits for late data up to half of `requestSeconds`, this request's length.
    [[nodiscard]] std::int64_t readUpTo(std::int64_t target, double requestSeconds, bool deviceOverdue);
    [[nodiscard]] double measureLag(TimePoint now, std::size_t blocksSeen) const noexcept;
    void recordLag(double lag) noexcept;
    [[nodiscard]] double estimateLatency(double raw) noexcept;
    void unsetEstimate() noexcept;
    void resetEstimateTo(double raw) noexcept;
    [[nodiscard]] std::int64_t waitForData(std::int64_t want, std::int64_t readerCount, double period);
    [[nodiscard]] bool acceptableRequest(double seconds) const noexcept;
    // Stores `floats` floats at the writer's position, from `source` or zeros when it is null.
    void copyIn(const float* source, std::size_t floats) noexcept;
    void storeSilenceFor(std::size_t frames) noexcept;
    void copyOut(std::int64_t readerCount, std::size_t floats, float* destination) const noexcept;
    void announceRate(double previousTarget, double period);
    // The shortest fade that is not a step: a sixteenth of a fade.
    [[nodiscard]] std::int64_t shortestFadeFrames() const noexcept
    {
        return std::max<std::int64_t>(static_cast<std::int64_t>(fadeFrames) / 16, 1);
    }
    // Fades the `copied` floats just read from `readerCount` around a discontinuity (a read
    // that is `broken` or leaves the reader elsewhere than its end) and around the breaks.
    void shapeAroundDiscontinuity(std::int64_t readerCount, std::int64_t copied, std::int64_t nextReader, bool broken) noexcept;
    // Dips the `frames` frames read from frame `first` around the breaks they are near.
    void dipAtBreaks(std::int64_t first, std::size_t frames) noexcept;
    void markBreak() noexcept;
    // [under `mutex`, no request running] Drops the marked breaks, and the end of the frames
    // delivered, with the FIFO counts.
    void forgetBreaks() noexcept;
    [[nodiscard]] bool deviceStreamReady() const noexcept { return devicePeriod > 0.0 && fifo.writer.size() > 0; }

    const TrackerClock* clock;
    // Prepared device block shape, guarded by `mutex` for writing (prepare); the device thread
    // reads it under `mutex`, the host thread (never concurrent with prepare) without.
    std::int32_t deviceChannels = 0;
    std::int32_t deviceFrames = 0;  // in.n at prepare: the frames one time stamp stands for
    // Host thread: false while `targetPosition` belongs to an earlier tracking epoch (before
    // the first request or a restart), so no rate can be derived from its movement.
    bool previousTargetValid = false;
    // Host thread: this request set the estimate afresh from the raw lag, so the target jumped.
    bool estimateJumped = false;
    // Host thread: the fade length in device frames (from in.fs at prepare), the frames read
    // since the last discontinuity (up to it), and the breaks already passed.
    std::size_t fadeFrames = 1;
    std::size_t framesSinceJump = 0;
    std::size_t breaksPassed = 0;
    // Host thread: the float position up to which frames have been delivered (0 with the FIFO
    // counts).
    std::int64_t deliveredEnd = 0;
    // Host thread: the frames up to `deliveredEnd` went out unfaded (false with the FIFO counts).
    bool deliveredEndWhole = false;
    // Host thread: the FIFO's writer count at the previous request (-1 with the FIFO counts).
    std::int64_t writtenAtLastRequest = -1;
    // Host thread: the breaks whose fade-out has been placed, where each starts and where its
    // silence begins (the mark, or later when the reader was at it; slot k mod the ring's size,
    // as `breaks`).
    std::size_t breaksSeen = 0;
    std::array<std::int64_t, breakSlots> fadeOutStart{};
    std::array<std::int64_t, breakSlots> silenceStart{};
};

}  // namespace tavrin
