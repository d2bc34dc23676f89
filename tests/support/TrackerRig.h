#pragma once
// A buffer tracker between a device stub and a host-side capture node, driven by a manual
// clock, for deterministic tests of the clock-domain bridge. Device frames carry their own
// index (channel 0: index / 4096, channel 1: index % 4096, further channels a check pattern),
// so the capture can tell a contiguous output from skips, repeats and corrupt frames. With three
// or more channels no device frame is all zeros: such a frame is silence the tracker stored in
// place of a lost block, and it stands for the frame that was due.

#include "graph/AudioSink.h"
#include "graph/AudioSource.h"
#include "graph/TrackerClock.h"
#include "graph/buffertracker.h"
#include "graph/connect.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace tavrin::test {

using TimePoint = std::chrono::steady_clock::time_point;

// Seconds since an arbitrary origin as a time point of the tracker's clock.
inline TimePoint at(double seconds)
{
    const auto since = std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(100.0 + seconds));
    return TimePoint{} + since;
}

// The sample of device frame `frame`, channel `channel`.
inline float frameSample(std::int64_t frame, std::size_t channel)
{
    if (channel == 0) return static_cast<float>(frame / 4096);
    if (channel == 1) return static_cast<float>(frame % 4096);
    return static_cast<float>((frame * 7 + static_cast<std::int64_t>(channel) * 13) % 1009);
}

// A clock that stands still until the test moves it. A wait hands control to `whileWaiting`
// (with the tracker's mutex released, as a real wait does); without one it jumps to the
// deadline and reports a time-out.
class ManualClock : public TrackerClock {
public:
    [[nodiscard]] TimePoint now() const override { return TimePoint(TimePoint::duration(ticks.load())); }
    void set(TimePoint t) { ticks.store(t.time_since_epoch().count()); }

    std::cv_status waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                             TimePoint deadline) const override
    {
        ++waits;
        lastDeadline = deadline;
        if (realWaitStretch > 0.0) return waitForReal(condition, lock, deadline);
        lock.unlock();
        std::cv_status status = std::cv_status::timeout;
        if (whileWaiting)
            status = whileWaiting(deadline);
        else
            const_cast<ManualClock*>(this)->set(deadline);
        lock.lock();
        return status;
    }

    // Runs while a request waits; returns no_timeout when it delivered data before `deadline`.
    std::function<std::cv_status(TimePoint deadline)> whileWaiting;
    // When positive, a wait is a real wait on the condition variable, lasting this many times
    // the time left until the deadline by this clock (so that time-outs can be generous).
    double realWaitStretch = 0.0;
    // True while a real wait is about to start or runs (set with the tracker's mutex held).
    mutable std::atomic<bool> waiting{false};
    mutable std::size_t waits = 0;  // [the waiting thread]
    mutable TimePoint lastDeadline{};

private:
    std::cv_status waitForReal(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                               TimePoint deadline) const
    {
        const auto left = std::chrono::duration<double>(deadline - now()) * realWaitStretch;
        const auto realDeadline =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
        waiting.store(true);
        const std::cv_status status = condition.wait_until(lock, realDeadline);
        waiting.store(false);
        return status;
    }

    std::atomic<TimePoint::rep> ticks{0};
};

// The host side: checks every block it receives against the device's frame indices and
// records the rates announced to it.
class HostCapture : public AudioSink {
public:
    HostCapture() { rates.reserve(1 << 16); }

    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override
    {
        ++blocks;
        lastFrames = block.dim[0];
        if (block.dim[0] == 0) ++emptyBlocks;
        for (std::size_t f = 0; f < block.dim[0]; ++f) receiveFrame(block, f);
        AudioSink::audio(block, caller);
    }

    bool setFs(double value, AudioNodeBase* caller) override
    {
        rates.push_back(value);
        return AudioSink::setFs(value, caller);
    }

    // Clears the counts (keeps the position, so continuity is judged across the reset).
    void resetCounts()
    {
        blocks = emptyBlocks = frames = skips = repeats = skippedFrames = repeatedFrames = corruptFrames = 0;
        silentFrames = 0;
        rates.clear();
    }

    std::size_t blocks = 0, emptyBlocks = 0, lastFrames = 0;
    std::size_t frames = 0;                // frames received
    std::size_t skips = 0, repeats = 0;    // discontinuities forward / backward
    std::int64_t skippedFrames = 0, repeatedFrames = 0;
    std::size_t corruptFrames = 0;         // frames whose channels disagree
    std::size_t silentFrames = 0;          // all-zero frames (stand-ins for lost blocks)
    std::int64_t lastFrame = -1;           // index of the last frame received
    std::int64_t firstFrame = -1;          // index of the first frame ever received
    std::vector<double> rates;             // rates announced, in order

private:
    void receiveFrame(const mtrixref<float, 2>& block, std::size_t f)
    {
        const float* x = block.row(f);
        const std::size_t channels = block.dim[1];
        ++frames;
        if (channels >= 3 && std::all_of(x, x + channels, [](float v) { return v == 0.0f; })) {
            ++silentFrames;
            if (lastFrame >= 0) ++lastFrame;
            return;
        }
        const auto index = channels >= 2 ? static_cast<std::int64_t>(x[0]) * 4096 + static_cast<std::int64_t>(x[1]) : -1;
        for (std::size_t c = 0; c < channels; ++c)
            if (x[c] != frameSample(index, c)) {
                ++corruptFrames;
                break;
            }
        if (firstFrame < 0) firstFrame = index;
        if (lastFrame >= 0 && index != lastFrame + 1) {
            if (index > lastFrame + 1) {
                ++skips;
                skippedFrames += index - lastFrame - 1;
            } else {
                ++repeats;
                repeatedFrames += lastFrame + 1 - index;
            }
        }
        lastFrame = index;
    }
};

struct RigSettings {
    double deviceRate = 48000.0;  // in.fs (nominal)
    int deviceFrames = 192;       // in.n
    int channels = 3;
    int hostFrames = 256;         // out.n: the most frames one request may deliver
    double latencyOffset = 0.0;
};

class TrackerRig {
public:
    explicit TrackerRig(const RigSettings& s) : settings(s), block(static_cast<std::size_t>(4 * s.deviceFrames * s.channels))
    {
        connect(device, tracker);
        connect(tracker, host);
        device.setFs(s.deviceRate, nullptr);
        device.setNch(s.channels, nullptr);
        device.setN(s.deviceFrames, nullptr);
        host.setN(s.hostFrames, nullptr);
        tracker.latencyOffset = s.latencyOffset;
        device.prepare(nullptr);
        host.rates.clear();
    }

    // The device's I/O thread: the arrival time, then the next `frames` frames.
    void pushDeviceBlock(double atSeconds) { pushDeviceBlock(atSeconds, static_cast<std::size_t>(settings.deviceFrames)); }
    void pushDeviceBlock(double atSeconds, std::size_t frames)
    {
        device.timestamp(at(atSeconds), nullptr);
        pushFrames(frames, static_cast<std::size_t>(settings.channels));
    }
    // A block without a time stamp, of any shape (frames beyond four blocks are not filled).
    void pushFrames(std::size_t frames, std::size_t channels)
    {
        const std::size_t filled = std::min(frames * channels, block.size()) / std::max<std::size_t>(channels, 1);
        for (std::size_t f = 0; f < filled; ++f)
            for (std::size_t c = 0; c < channels; ++c) block[f * channels + c] = frameSample(nextFrame + static_cast<std::int64_t>(f), c);
        device.audio({block.data(), {frames, channels}}, nullptr);
        nextFrame += static_cast<std::int64_t>(frames);
    }

    // The host's audio thread: one request for `seconds` of audio at time `atSeconds`.
    void request(double atSeconds, double seconds)
    {
        clock.set(at(atSeconds));
        host.requestAudio(seconds, nullptr);
    }

    [[nodiscard]] double devicePeriod() const { return settings.deviceFrames / settings.deviceRate; }

    RigSettings settings;
    ManualClock clock;
    AudioSource device;
    BufferTracker tracker{0.0f, clock};
    HostCapture host;
    std::int64_t nextFrame = 0;  // index of the next device frame

private:
    std::vector<float> block;
};

}  // namespace tavrin::test
