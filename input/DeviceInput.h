#pragma once
// The array's own audio interface as a source node of the graph, without the framework: the
// device layer (tavrin::AudioDevice over JACK, or a test's fake) derives from it and reports
// its callbacks here. On every device callback the node maps the delivered channels onto the
// array's 84, cuts the period into blocks of exactly n frames (the remainder carried into the
// next period), and pushes each block to all its links, preceded by the time its data became
// readable (the callback's, for every block of the period). The chain's buffer tracker counts every block as n / fs seconds of the device clock,
// so every block it gets is n frames long.
//
// Negotiation: the device always announces 84 channels, takes the offered rate nearest to the
// one asked for (and 4 ms blocks when it has none), and refuses anything else (returns false).
// A device running at another rate than asked for cannot be adopted: `start()` fails.
//
// Breaks: a callback that comes more than three quarters of a period after its place on the
// device's grid of periods (followed from the earliest callbacks, so that jitter of up to that
// much marks nothing, and re-laid after a late one, so that the periods bunched behind it do not
// count as late) followed a period the device may have lost (a JACK cycle the client missed),
// and a period dropped for a busy graph is lost for sure. Either way a stream break (a message of
// its own, so every block stays n frames with one time stamp) goes ahead of the next block, which
// holds the splice (after a dropped period it starts afresh, otherwise the frames
// carried from before join it): the chain's tracker marks the break there, so that the splice
// in the capsule signals is faded rather than heard as a click. The callback after a late one
// is marked as well: a JACK server runs its clients a cycle behind each other, so the late cycle
// may still carry the array's stale buffer, and the stream goes on only in the next one, on
// time. The period is the callback's length (JACK's periods do not vary). The callback first
// copies the period's samples: when the device rewrote them while they were being copied (a JACK
// client behind its cycle reads the array client's buffers, which the next cycle refills), the
// copy mixes two periods, and that period and the next are marked as well.
//
// Quiescing: the device thread pushes into the chain without the graph mutex. Every change of
// the graph it pushes into (link, unlink, prepare, release, destroying the chain) holds the
// device's quiesce mutex, which the callback only tries: when it is busy, that period is
// dropped and counted. `link`, `unlink`, `prepare` and `release` take it themselves; a prepare
// or release flood started elsewhere, or the destruction of the chain, must hold `quiesce()`.
//
// Lock order: AudioDevice::listmutex before the quiesce mutex (starting the device reports
// about-to-start, which takes the quiesce mutex).
//
// Threads:
//  - [device thread] deviceCallback.
//  - [message thread] everything else: negotiation, link, unlink, prepare, release, start,
//    isStalled, deviceAboutToStart, deviceStopped (the framework reports these on the thread
//    that starts or stops the device, the message thread for JACK's port changes).

#include "graph/AudioSource.h"
#include "graph/ParPool.h"
#include "graph/TrackerClock.h"
#include "input/BlockAssembler.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavrin {

class DeviceInput : public AudioSource {
public:
    static constexpr int arrayChannels = 84;

    // What the device reports when it is about to start: its running rate and period, and
    // which of the array's channels its callback's inputs carry, in the callback's order (a
    // device layer that packs only connected ports gives fewer).
    struct StartInfo {
        double rate = 0.0;
        int periodFrames = 0;
        std::vector<int> inputChannels;
    };

    // `clock` stamps the blocks and times the stall rule; it must outlive the node.
    explicit DeviceInput(const TrackerClock& clock = SteadyTrackerClock::instance());
    // Unlinks under the quiesce mutex. The device layer must have stopped its callbacks.
    ~DeviceInput() override;

    // Announces 84 whatever arrives; true only when 84 arrived and every link accepted it.
    bool onSetNch(AudioNodeBase* caller) override;
    // Takes the offered rate nearest to the one that arrived (and a 4 ms block when n is 0)
    // and floods it; true only when the arrived rate is offered and every link accepted it.
    // A refused value is announced to the sender too, as the value the device works with.
    bool onSetFs(AudioNodeBase* caller) override;
    // The device is push-only: host requests end here.
    void requestAudio(double, AudioNodeBase*) override {}
    // Size and zero the block storage, then flood; under the quiesce mutex.
    void prepare(AudioNodeBase* caller) override;
    // Empty the block storage, then flood; under the quiesce mutex.
    void release(AudioNodeBase* caller) override;

    // [message thread] Holds the device's pushes off the graph while the lock lives (a
    // callback meanwhile drops its period). Recursive: the node's own prepare, release, link
    // and unlink may run inside it.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> quiesce() { return std::unique_lock(quiesceMutex); }
    // [message thread] connect(port, *this) under the quiesce mutex: the port's parameters and
    // prepared state pass to the device. False when already linked.
    bool link(AudioNodeBase& port);
    // [message thread] Removes the link to `port` (both directions) under the quiesce mutex.
    void unlink(AudioNodeBase& port);

    // [message thread] Opens the device for its channels at fs and n and starts its
    // callbacks; false when opening fails, when the device runs at another rate than its
    // links asked for, or when it is not playing afterwards.
    bool start();
    // [message thread] Whether the device has stopped delivering (input/StallRule.h).
    [[nodiscard]] bool isStalled();

    // [device thread] One device period: `inputs[i]` carries array channel
    // StartInfo::inputChannels[i]. Allocates nothing, takes no lock but a try of the quiesce
    // mutex.
    void deviceCallback(const float* const* inputs, int numInputs, int frames) noexcept;
    // [message thread] The device is about to start (again, after a port change).
    void deviceAboutToStart(const StartInfo& info);
    // [message thread] The device stopped its callbacks.
    void deviceStopped() noexcept { stopped.store(true, std::memory_order_release); }

    // [any thread] Periods dropped because the graph was being changed.
    [[nodiscard]] std::uint64_t droppedPeriods() const noexcept { return dropped.load(std::memory_order_relaxed); }
    // [any thread] Breaks marked in the stream (see above).
    [[nodiscard]] std::uint64_t streamBreaks() const noexcept { return breaks.load(std::memory_order_relaxed); }
    // [any thread] Periods that lacked some of the array's channels (zeros took their place).
    [[nodiscard]] std::uint64_t incompletePeriods() const noexcept
    {
        return incomplete.load(std::memory_order_relaxed);
    }

    // Task pool whose event log records the callbacks; null (nothing assigns it today). Set
    // before start, read by the device thread.
    ParPool* pool = nullptr;
    // Latest callback (device thread writes, message thread reads); epoch until the first.
    std::atomic<TimePoint> lastCallback{TimePoint{}};
    // When the latest start() had started the device; epoch until then.
    std::atomic<TimePoint> startTime{TimePoint{}};
    // True when built and after the device reported that it stopped; false once it is about
    // to start. Written on the framework's threads, read by isStalled.
    std::atomic<bool> stopped{true};

protected:
    // The device layer beneath, seen through what this node needs [message thread].
    // Rates the device offers, in its order.
    [[nodiscard]] virtual std::vector<double> offeredRates() = 0;
    // Opens the device for array channels 0 .. channels − 1 at rate and period (a layer may
    // ignore what it cannot set); false on any error.
    virtual bool openDevice(int channels, double rate, int frames) = 0;
    // The rate the opened device runs at.
    [[nodiscard]] virtual double runningRate() = 0;
    // Starts the callbacks into this node.
    virtual void startDevice() = 0;
    [[nodiscard]] virtual bool devicePlaying() = 0;

private:
    // Number of array channels the period carries; fills `channelSources`.
    int mapInputs(const float* const* inputs, int numInputs) noexcept;
    void pushBlocks(TimePoint arrival, int frames) noexcept;
    // [device thread, quiesce mutex held] Copies the period's samples into `periodCopy` and
    // points `channelSources` there; true when the device rewrote them meanwhile. A period
    // longer than the copy's room stays where the device put it.
    [[nodiscard]] bool copyPeriod(int frames) noexcept;
    // [device thread, quiesce mutex held] Whether periods may have been lost before this
    // callback; moves the grid.
    [[nodiscard]] bool missedPeriods(TimePoint now, int frames) noexcept;
    // [device thread, quiesce mutex held] Announces a break to the links.
    void markBreak() noexcept;

    const TrackerClock& clock;
    std::recursive_mutex quiesceMutex;

    // Under the quiesce mutex (written by prepare/release/deviceAboutToStart, read by the
    // callback while it holds the mutex).
    BlockAssembler assembler;
    std::vector<const float*> channelSources;  // per array channel: the period's samples or null
    std::vector<int> inputChannels;            // array channel of each callback input
    std::vector<float> periodCopy;             // 84 channels of one device period
    TimePoint latestStamp{};                   // stamps never go back, whatever the callback jitter

    // Under the quiesce mutex (device thread; reset by prepare): the time at which the latest callback was due on the
    // device's grid of periods, as far as the callbacks show it (the earliest they came).
    TimePoint callbackGrid{};
    // Under the quiesce mutex (device thread; reset by prepare): the previous callback came late,
    // so this one may hold the splice.
    bool lateBefore = false;

    // The rate the links last asked for; the running rate must equal it. Message thread.
    double requestedRate = 0.0;

    // Device facts for the stall rule: written by deviceAboutToStart and the callback, read by
    // isStalled (relaxed: each a lone value).
    std::atomic<double> deviceRate{0.0};
    std::atomic<int> latestPeriod{0};
    std::atomic<int> activeChannels{arrayChannels};
    std::atomic<int> latestDelivered{arrayChannels};

    // Set by a callback that found the graph busy, so the next one starts a fresh block
    // instead of joining frames across the gap.
    std::atomic<bool> gap{false};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> breaks{0};
    std::atomic<std::uint64_t> incomplete{0};
};

}  // namespace tavrin
