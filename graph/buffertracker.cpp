#include "graph/buffertracker.h"

#include "graph/AtomicSlot.h"
#include "graph/GapFade.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace tavrin {

namespace {

constexpr double unset = DBL_MAX;

// Truncates towards zero into 32 bits; NaN gives 0 and values beyond the range saturate.
std::int32_t truncToInt32(double x) noexcept
{
    if (std::isnan(x)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::trunc(x), lo, hi));
}

// Takes one from a counter that another thread may raise; false when it is 0.
bool takeOne(std::atomic<std::int32_t>& counter) noexcept
{
    std::int32_t value = counter.load(std::memory_order_relaxed);
    while (value > 0)
        if (counter.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) return true;
    return false;
}

// Slot of a float position, also for positions before 0 (the target can start there).
std::size_t slotOf(std::int64_t position, std::size_t capacity) noexcept
{
    const auto c = static_cast<std::int64_t>(capacity);
    const std::int64_t r = position % c;
    return static_cast<std::size_t>(r < 0 ? r + c : r);
}

// The frame at or after `position`, saturated far inside the int64 range (so that frames times
// channels cannot overflow either); NaN gives 0.
std::int64_t ceilToFrame(double position) noexcept
{
    if (std::isnan(position)) return 0;
    constexpr double limit = 9007199254740992.0;  // 2^53
    return static_cast<std::int64_t>(std::clamp(std::ceil(position), -limit, limit));
}

bool validRate(double fs) noexcept { return std::isfinite(fs) && fs > 0.0; }

}  // namespace

BufferTracker::BufferTracker(float /*unused*/, const TrackerClock& trackerClock)
    : smoothingStages(3, SmoothingStage{std::numeric_limits<double>::infinity(), unset}),
      latencyEstimate(unset),
      clock(&trackerClock)
{
    lagQuantiles.setProbabilities({0.5, 0.984375, 0.9921875});
    lagQuantiles.setWindow(lagWindow);
}

std::optional<double> BufferTracker::getLatency() const
{
    const std::size_t held = lagQuantiles.added() - lagQuantiles.removed();
    if (lagQuantiles.window() == 0 || held < lagQuantiles.window()) return std::nullopt;
    return latencyOffset;
}

bool BufferTracker::onSetN(AudioNodeBase* /*caller*/) { return true; }

bool BufferTracker::onSetFs(AudioNodeBase* caller)
{
    if (!fromInput(caller) || sameRate(in.fs, out.fs)) return true;
    out.fs = in.fs;
    return out.onSetFs(this);
}

// ---------------------------------------------------------------------------------------------
// Device side

void BufferTracker::timestamp(TimePoint t, AudioNodeBase* /*caller*/)
{
    const std::lock_guard lock(mutex);
    // Write, then publish: a request that sees the new count finds this time in its slot.
    deviceTimes.publish(t);
}

void BufferTracker::audio(mtrixref<float, 2> block, AudioNodeBase* /*caller*/)
{
    if (block.dim[0] == 0) return;
    const bool dropped = takeOne(dropInput);
    const std::size_t frames = block.dim[0];
    const std::size_t channels = block.dim[1];
    const std::size_t floats = frames * channels;
    {
        const std::lock_guard lock(mutex);
        if (!deviceStreamReady()) {
            // Not prepared for a device stream: the block is only counted (a dropped one not).
            if (!dropped) fifo.writer.count.fetch_add(floats, std::memory_order_release);
            return;
        }
        const bool fits = channels == static_cast<std::size_t>(deviceChannels) && floats <= fifo.writer.size();
        if (dropped || !fits) {
            if (!dropped) rejectedBlocks.fetch_add(1, std::memory_order_relaxed);
            storeSilenceFor(frames);
        } else {
            copyIn(block.data, floats);
            fifo.writer.count.fetch_add(floats, std::memory_order_release);
        }
    }
    dataArrived.notify_all();
}

void BufferTracker::streamBreak(AudioNodeBase* caller)
{
    if (fromInput(caller)) markBreak();
}

void BufferTracker::markBreak() noexcept
{
    const std::lock_guard lock(mutex);
    if (!deviceStreamReady()) return;
    const auto channels = static_cast<std::size_t>(deviceChannels);
    breaks.publish(static_cast<std::int64_t>(fifo.writer.count.load(std::memory_order_relaxed) / channels));
}

void BufferTracker::storeSilenceFor(std::size_t frames) noexcept
{
    // One time stamp stands for one device block: a longer block cannot have been one.
    const std::size_t silent = std::min(frames, static_cast<std::size_t>(deviceFrames));
    const std::size_t floats = silent * static_cast<std::size_t>(deviceChannels);
    copyIn(nullptr, floats);
    fifo.writer.count.fetch_add(floats, std::memory_order_release);
    silencedFrames.fetch_add(silent, std::memory_order_relaxed);
}

void BufferTracker::copyIn(const float* source, std::size_t floats) noexcept
{
    if (floats == 0) return;
    // Unused value, needed ordering: the host released its reader count after copying out of
    // the slots this write may now reuse.
    static_cast<void>(fifo.reader.count.load(std::memory_order_acquire));
    const std::size_t capacity = fifo.writer.size();
    const std::size_t start = fifo.writer.count.load(std::memory_order_relaxed) % capacity;
    const std::size_t first = std::min(floats, capacity - start);
    float* storage = fifo.writer.data();
    if (source != nullptr) {
        std::memcpy(storage + start, source, first * sizeof(float));
        std::memcpy(storage, source + first, (floats - first) * sizeof(float));
    } else {
        std::fill_n(storage + start, first, 0.0f);
        std::fill_n(storage, floats - first, 0.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// Host side

BufferTracker::TimePoint BufferTracker::latestDeviceTime(std::size_t seen) const noexcept
{
    if (seen == 0 || deviceTimes.size() == 0) return TimePoint{};
    return deviceTimes.load(seen - 1);
}

bool BufferTracker::acceptableRequest(double seconds) const noexcept
{
    // Longer than the FIFO is sized for, a request could never be bridged; beyond it lie
    // lengths whose frame positions no longer fit the integer counts.
    return std::isfinite(seconds) && seconds > 0.0 && seconds <= 4.0 * static_cast<double>(bufferUnitSeconds);
}

void BufferTracker::requestAudio(double seconds, AudioNodeBase* /*caller*/)
{
    if (takeOne(dropOutput)) return;
    if (!acceptableRequest(seconds)) {
        rejectedRequests.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const TimePoint now = clock->now();
    if (hostPeriod.load(std::memory_order_relaxed) == 0.0) latchHostPeriod(seconds);
    requests.fetch_add(1, std::memory_order_relaxed);
    // Host time is the sum of the requests' own lengths: hosts that vary their blocks would
    // otherwise run the host clock at the first block's pace.
    hostSeconds += seconds;
    maxStep = slewPerSecond * seconds;
    const std::size_t blocksSeen = deviceTimes.written();
    if (blocksSeen == 0 || !deviceStreamReady()) return;

    const double previousTarget = targetPosition;
    targetPosition = nextTargetPosition(now, blocksSeen);
    // The device's next block is late by most of a period (what the device takes for periods
    // lost): the stream may stop or break right at its end. Jitter is not.
    const bool deviceOverdue =
        std::chrono::duration<double>(now - latestDeviceTime(blocksSeen)).count() > 1.75 * devicePeriod;
    const std::int64_t floats = readUpTo(ceilToFrame(targetPosition), seconds, deviceOverdue);
    announceRate(previousTarget, seconds);

    const auto frames = static_cast<std::size_t>(floats / deviceChannels);
    out.audio({out.buffer.data(), {frames, static_cast<std::size_t>(std::max(out.nch, 0))}}, this);
}

double BufferTracker::nextTargetPosition(TimePoint now, std::size_t blocksSeen)
{
    recordLag(measureLag(now, blocksSeen));
    // An extrapolation of the top of the lag distribution, close to its largest values.
    const double raw = 2.0 * lagQuantiles.quantile(2) - lagQuantiles.quantile(1);
    const double latency = estimateLatency(raw) + latencyOffset;
    latencyHistory.publish(latency);
    // The device frames that the host time minus the latency covers, less one block.
    return ((hostSeconds - latency) / devicePeriod - 1.0) * deviceFrames;
}

std::int64_t BufferTracker::readUpTo(std::int64_t target, double requestSeconds, bool deviceOverdue)
{
    const std::int64_t channels = deviceChannels;
    const auto written = static_cast<std::int64_t>(fifo.writer.count.load(std::memory_order_acquire));
    fillHistory.publish(written / channels - target);

    // Never more than the output buffer holds, in the device's and in the output's layout.
    const auto outChannels = std::max<std::int64_t>({channels, out.nch, 1});
    const std::int64_t maxFrames =
        std::min<std::int64_t>(out.n, static_cast<std::int64_t>(out.buffer.size()) / outChannels);
    const auto capacity = static_cast<std::int64_t>(fifo.writer.size());
    const auto readerAt = static_cast<std::int64_t>(fifo.reader.count.load(std::memory_order_relaxed));
    // Reads that delivered nothing (late data, a target that moved) moved the reader off the end
    // of frames that went out whole: it takes up right behind them, for anywhere else the old
    // stretch would end on a step. A jump from there fades as any other.
    const bool resumesWholeEnd = fadeAtDiscontinuities && deliveredEndWhole && readerAt != deliveredEnd &&
                                 written >= deliveredEnd && written - deliveredEnd <= capacity;
    const std::int64_t readerCount = resumesWholeEnd ? deliveredEnd : readerAt;
    // This read goes on right behind frames that went out whole.
    const bool continuesWholeEnd = fadeAtDiscontinuities && deliveredEndWhole && readerCount == deliveredEnd;
    const std::int64_t shortestFade = shortestFadeFrames() * channels;
    const std::int64_t room = std::max<std::int64_t>(maxFrames, 0) * channels;
    const std::int64_t behind = target * channels - readerCount;
    std::int64_t want = std::min(room, behind);
    std::int64_t available = written - readerCount;

    bool late = false;
    if (want > available) {
        available = waitForData(want, readerCount, requestSeconds);
        if (want > available) {
            // Late: push what is there; the next request starts the estimate afresh. Too little
            // to fade out after frames that went out whole stays for the next read instead.
            unsetEstimate();
            want = continuesWholeEnd && available < shortestFade ? 0 : available;
            late = true;
        }
    }
    bool restarted = false;
    if (available > capacity || available < -capacity) {
        // The writer got more than the FIFO ahead of the reader, or the reader as far ahead of
        // the writer. A reader less far ahead only jumped to its target past blocks that have
        // not come (a late or stopped device): nothing was overwritten and the lag statistics
        // still hold, while a fresh start from a window of a few lag values would leave the
        // estimate too low, and the host waiting on the newest data, for many seconds.
        restart();
        restarted = true;
        want = 0;
    } else if (want > 0) {
        copyOut(readerCount, static_cast<std::size_t>(want), out.buffer.data());
    } else if (behind < 0 && available >= shortestFade && fadeAtDiscontinuities && framesSinceJump > 0) {
        // The target moved back: the old stretch leaves on a few frames of its continuation,
        // faded out, rather than on a step. A stream that already ended faded needs no second
        // fade-out: that would be another faded piece. Fewer frames than the shortest fade
        // would fade to a step: the stretch then waits for them, whole.
        want = std::min({available, static_cast<std::int64_t>(fadeFrames) * channels, room});
        copyOut(readerCount, static_cast<std::size_t>(want), out.buffer.data());
    } else {
        want = 0;
    }
    // The host side jumps to the target: frames are skipped when the data came late and read
    // again when the target moved back. Frames the output block had no room for stay for the
    // next request instead: a device faster than the host by less than the block's headroom
    // then loses nothing, and without headroom its surplus waits in the FIFO. Not when the
    // estimate was set afresh (after a stall): the target then jumps by as much as the stall,
    // a lag the headroom would take seconds to read away, while the resampler behind, told the
    // device rate, would have to put its position back on every block.
    const bool cutByOutput = !late && !restarted && !estimateJumped && behind > room;
    std::int64_t nextReader = cutByOutput ? readerCount + want : target * channels;
    // No device frames since the previous request (a stream run dry, or a host catching up with a
    // burst of requests): the lag rose by host time alone, and a target that moved back with it
    // (each fresh estimate) would play the frames delivered again, a faded piece every other
    // request, whose low frequencies the de-emphasis swings far above the signal.
    const bool noNewFrames = written <= deliveredEnd || written == writtenAtLastRequest;
    writtenAtLastRequest = written;
    // A read that delivered nothing could not fade out the frames that went out before it: when
    // they ended whole and this read takes up right behind them, the stream simply goes on, and
    // a fade-in from silence would be a step.
    if (want > 0 && continuesWholeEnd) framesSinceJump = fadeFrames;
    if (want > 0) deliveredEnd = readerCount + want;
    if (!restarted && noNewFrames) nextReader = std::max(nextReader, deliveredEnd);
    // A read that leaves less than a fade in the FIFO while the device is overdue ends faded,
    // as a late one does: whatever follows (a gap, a break, a jump) could not fade these frames
    // out any more once they are delivered.
    const bool atOverdueEnd = deviceOverdue && fadeAtDiscontinuities && want >= shortestFade &&
                              available - want < static_cast<std::int64_t>(fadeFrames) * channels;
    shapeAroundDiscontinuity(readerCount, want, nextReader, late || restarted || atOverdueEnd);
    fifo.reader.count.store(static_cast<std::size_t>(nextReader), std::memory_order_release);
    return want;
}

void BufferTracker::shapeAroundDiscontinuity(std::int64_t readerCount, std::int64_t copied, std::int64_t nextReader,
                                             bool broken) noexcept
{
    const auto channels = static_cast<std::size_t>(deviceChannels);
    const std::size_t frames = static_cast<std::size_t>(copied) / channels;
    const bool jumps = broken || nextReader != readerCount + copied;
    if (fadeAtDiscontinuities) {
        fadeAroundGap(out.buffer.data(), frames, channels, fadeFrames, framesSinceJump, jumps);
        dipAtBreaks(readerCount / deviceChannels, frames);
    }
    if (!jumps) {
        framesSinceJump = std::min(fadeFrames, framesSinceJump + frames);
        // Whole: past any fade-in (a break's dip lies at fixed frames, which the next read keeps).
        if (frames > 0) deliveredEndWhole = framesSinceJump == fadeFrames;
        return;
    }
    if (frames > 0) deliveredEndWhole = false;
    // Late reads in a row that deliver nothing are one gap.
    if (frames > 0 || framesSinceJump > 0) discontinuities.fetch_add(1, std::memory_order_relaxed);
    framesSinceJump = 0;
}

void BufferTracker::dipAtBreaks(std::int64_t first, std::size_t frames) noexcept
{
    const std::size_t marked = breaks.written();
    if (marked < breaksPassed || marked - breaksPassed > breaks.size()) breaksPassed = marked > breaks.size() ? marked - breaks.size() : 0;
    breaksSeen = std::clamp(breaksSeen, breaksPassed, marked);
    const auto fade = static_cast<std::int64_t>(fadeFrames);
    const std::int64_t guard = deviceFrames + std::max<std::int64_t>(breakGuardFrames, 0);
    const std::int64_t end = first + static_cast<std::int64_t>(frames);
    const auto channels = static_cast<std::size_t>(deviceChannels);
    // A read after a jump or a gap fades in from silence: nothing before it went out whole.
    const bool fresh = framesSinceJump == 0;
    for (std::size_t k = breaksPassed; k < marked; ++k) {
        const std::size_t slot = k % fadeOutStart.size();
        if (k == breaksSeen || fresh) {
            // Placed by the first read that delivers frames, and again by a fresh one (a reader
            // moved back may read the frames before the mark again). A break marked after the
            // reader came within a fade of it (a reader close behind the device): the frames
            // before the reader went out whole, so the fade-out starts from whole there, over
            // the frames left before the mark, or over a sixteenth of a fade past it when fewer are
            // left. A fresh read needs no such room, and a break already behind the reader places
            // nothing. A read that delivers nothing places nothing: its reader may stand where no
            // frame went out (ahead of the device after late data).
            if (frames == 0) break;
            const std::int64_t mark = breaks.load(k);
            const std::int64_t outStart = std::max(mark - fade, first);
            const bool behind = mark + guard + fade <= first;
            fadeOutStart[slot] = outStart;
            silenceStart[slot] = behind || fresh ? mark : std::max(mark, outStart + shortestFadeFrames());
            breaksSeen = std::max(breaksSeen, k + 1);
        }
        const std::int64_t at = silenceStart[slot];
        // Behind this read for good: later breaks lie further on.
        if (at + guard + fade <= first && k == breaksPassed) {
            ++breaksPassed;
            continue;
        }
        const std::int64_t outStart = fadeOutStart[slot];
        for (std::int64_t x = std::max(first, outStart); x < std::min(end, at + guard + fade); ++x) {
            float gain = 0.0f;
            if (x < at) gain = static_cast<float>(at - x) / static_cast<float>(at - outStart);
            else if (x >= at + guard) gain = static_cast<float>(x - at - guard + 1) / static_cast<float>(fade);
            float* frame = out.buffer.data() + static_cast<std::size_t>(x - first) * channels;
            for (std::size_t c = 0; c < channels; ++c) frame[c] *= gain;
        }
    }
}

void BufferTracker::latchHostPeriod(double seconds)
{
    hostPeriod.store(seconds, std::memory_order_relaxed);
    maxStep = slewPerSecond * seconds;
    for (auto& stage : smoothingStages) stage = {1500.0 * maxStep, unset};
    latencyEstimate = unset;
    jumpThreshold = 1.5 * out.n / out.fs;
}

double BufferTracker::measureLag(TimePoint now, std::size_t blocksSeen) const noexcept
{
    const double sinceLatest = std::chrono::duration<double>(now - latestDeviceTime(blocksSeen)).count();
    const double dt = std::min(sinceLatest, devicePeriod);
    const double deviceTime = static_cast<double>(blocksSeen) * devicePeriod + dt;
    return hostSeconds - deviceTime;
}

void BufferTracker::recordLag(double lag) noexcept
{
    lagQuantiles.add(lag);
    const std::size_t k = quantileHistory.count.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < quantileCount; ++i)
        storeSlot(quantileHistory.at(k + i), lagQuantiles.quantile(i));
    quantileHistory.count.store(k + quantileCount, std::memory_order_release);
}

double BufferTracker::estimateLatency(double raw) noexcept
{
    double x = raw;
    for (auto& stage : smoothingStages) {
        stage.state += (x - stage.state) * stage.coefficient;
        x = stage.state;
    }
    const double smoothed = x;
    estimateJumped = false;
    if (latencyEstimate == unset || (jumpThreshold != 0.0 && std::abs(raw - smoothed) > jumpThreshold)) {
        resetEstimateTo(raw);
        estimateJumped = true;
    } else if (maxStep != 0.0 && std::abs(smoothed - latencyEstimate) > maxStep) {
        if (jumpThreshold == 0.0) {
            resetEstimateTo(raw);
            estimateJumped = true;
        } else {
            // Towards the smoothed lag. (Which side of the raw lag the smoothed one lies on says
            // only which way the lag drifts: once the two are close after a step, following
            // that sign can carry the estimate away from both until the FIFO runs dry.)
            latencyEstimate += smoothed > latencyEstimate ? maxStep : -maxStep;
        }
    } else {
        latencyEstimate = smoothed;
    }
    return latencyEstimate;
}

void BufferTracker::resetEstimateTo(double raw) noexcept
{
    latencyEstimate = raw;
    for (auto& stage : smoothingStages) stage.state = raw;
}

void BufferTracker::unsetEstimate() noexcept { resetEstimateTo(unset); }

std::int64_t BufferTracker::waitForData(std::int64_t want, std::int64_t readerCount, double period)
{
    const auto written = [this] { return static_cast<std::int64_t>(fifo.writer.count.load(std::memory_order_acquire)); };
    std::unique_lock lock(mutex);
    const auto halfPeriod = std::chrono::duration_cast<TrackerClock::TimePoint::duration>(
        std::chrono::duration<double>(period / 2.0));
    const TimePoint deadline = clock->now() + halfPeriod;
    std::int64_t available = written() - readerCount;
    while (want > available) {
        const std::cv_status status = clock->waitUntil(dataArrived, lock, deadline);
        available = written() - readerCount;
        if (status == std::cv_status::timeout) break;
    }
    return available;
}

void BufferTracker::copyOut(std::int64_t readerCount, std::size_t floats, float* destination) const noexcept
{
    const std::size_t capacity = fifo.reader.size();
    const std::size_t start = slotOf(readerCount, capacity);
    const std::size_t first = std::min(floats, capacity - start);
    const float* storage = fifo.reader.data();
    std::memcpy(destination, storage + start, first * sizeof(float));
    std::memcpy(destination + first, storage, (floats - first) * sizeof(float));
}

void BufferTracker::announceRate(double previousTarget, double period)
{
    // Without a latched period, or with a previous target from before the restart, the
    // movement of the target says nothing about the device rate.
    if (period == 0.0 || !previousTargetValid) {
        previousTargetValid = period != 0.0;
        return;
    }
    // Nor does a target that jumped with the estimate: the rate stays where it was.
    if (estimateJumped) return;
    double rate = (targetPosition - previousTarget) / period;
    if (std::isnan(rate)) return;
    rate = std::min(rate, 1.01 * static_cast<double>(nominalRate));
    rate = std::max(rate, 0.99 * static_cast<double>(nominalRate));
    if (!sameRate(rate, out.fs)) out.setFs(rate, this);
}

// ---------------------------------------------------------------------------------------------
// Set-up and restarts

void BufferTracker::prepare(AudioNodeBase* caller)
{
    const bool deviceStream = in.n > 0 && in.nch > 0 && validRate(in.fs);
    std::int32_t blocks = 0;
    if (deviceStream) {
        const double bufferSeconds = 4.0 * static_cast<double>(bufferUnitSeconds);
        const std::int32_t forIn = truncToInt32(bufferSeconds * in.fs) / in.n;
        const std::int32_t forOut = truncToInt32(bufferSeconds * out.fs) / in.n;
        // Whole seconds of offset only: an offset below one second adds no block.
        const std::int32_t forOffset = truncToInt32(std::trunc(latencyOffset) * in.fs / in.n);
        blocks = std::max(0, std::max(forIn, forOut) + forOffset);
    }
    const auto blockCount = static_cast<std::size_t>(blocks);
    const std::size_t floats = deviceStream ? blockCount * static_cast<std::size_t>(in.n) * static_cast<std::size_t>(in.nch) : 0;

    // Allocate and zero here; the device thread waits only for the swap below.
    std::vector<float> freshFifo(floats, 0.0f);
    std::vector<TimePoint> freshTimes(blockCount);
    {
        const std::lock_guard lock(mutex);
        std::copy_n(deviceTimes.storage.begin(), std::min(deviceTimes.storage.size(), blockCount), freshTimes.begin());
        fifo.writer.adopt(freshFifo);
        fifo.writer.consumeWith(fifo.reader);
        capacityFloats.store(fifo.writer.size(), std::memory_order_relaxed);
        deviceTimes.adopt(freshTimes);
        devicePeriod = deviceStream ? in.n / in.fs : 0.0;
        deviceChannels = deviceStream ? in.nch : 0;
        deviceFrames = deviceStream ? in.n : 0;
    }
    nominalRate = static_cast<float>(out.fs);
    fadeFrames = std::max<std::size_t>(1, static_cast<std::size_t>(std::max(0, truncToInt32(gapFadeSeconds * in.fs))));
    framesSinceJump = fadeFrames;
    Filter::prepare(caller);
}

void BufferTracker::release(AudioNodeBase* caller)
{
    {
        const std::lock_guard lock(mutex);
        fifo.writer.count.store(0);
        fifo.reader.count.store(0);
        forgetBreaks();
    }
    fillHistory.count.store(0);
    Filter::release(caller);
}

void BufferTracker::resetFifoCounts()
{
    const std::lock_guard lock(mutex);
    fifo.writer.count.store(0);
    fifo.reader.count.store(0);
    deviceTimes.count.store(0);
    forgetBreaks();
}

void BufferTracker::forgetBreaks() noexcept
{
    // Their positions belong to the FIFO counts just zeroed.
    breaks.count.store(0);
    breaksPassed = 0;
    breaksSeen = 0;
    deliveredEnd = 0;
    deliveredEndWhole = false;
    writtenAtLastRequest = -1;
}

void BufferTracker::resetTimers() { restart(); }

void BufferTracker::restart()
{
    if (!sameRate(out.fs, in.fs)) out.setFs(in.fs, this);
    requests.store(0, std::memory_order_relaxed);
    hostSeconds = 0.0;
    quantileHistory.count.store(0);
    unsetEstimate();
    latencyHistory.count.store(0);
    lagQuantiles.clear();
    hostPeriod.store(0.0, std::memory_order_relaxed);
    previousTargetValid = false;
}

}  // namespace tavrin
