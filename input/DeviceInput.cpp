#include "input/DeviceInput.h"

#include "graph/connect.h"
#include "input/DeviceNegotiation.h"
#include "input/StallRule.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstring>
#include <numeric>

namespace tavrin {

namespace {
std::size_t nonNegative(int v) noexcept { return v > 0 ? static_cast<std::size_t>(v) : 0; }

void removeOne(std::vector<AudioNodeBase*>& links, const AudioNodeBase* node)
{
    if (auto it = std::find(links.begin(), links.end(), node); it != links.end()) links.erase(it);
}
}  // namespace

DeviceInput::DeviceInput(const TrackerClock& clock) : clock(clock), inputChannels(arrayChannels)
{
    std::iota(inputChannels.begin(), inputChannels.end(), 0);
}

DeviceInput::~DeviceInput()
{
    const auto lock = quiesce();
    for (AudioNodeBase* neighbour : links) removeOne(neighbour->links, this);
    if (!links.empty()) noteLinkChange();
    links.clear();
}

bool DeviceInput::onSetNch(AudioNodeBase* caller)
{
    const bool accepted = nch == arrayChannels;
    nch = arrayChannels;
    const AudioNodeBase* skip = accepted ? caller : nullptr;
    const bool linksAccepted =
        floodUntilRefused(skip, [&](AudioNodeBase& node) { return node.setNch(arrayChannels, this); });
    return accepted && linksAccepted;
}

bool DeviceInput::onSetFs(AudioNodeBase* caller)
{
    const double asked = fs;
    requestedRate = asked;
    fs = nearestRate(offeredRates(), asked);
    if (n == 0)
        if (const int frames = fourMillisecondFrames(fs); frames > 0) setN(frames, this);
    const bool accepted = fs == asked;
    const double value = fs;
    const AudioNodeBase* skip = accepted ? caller : nullptr;
    const bool linksAccepted = floodUntilRefused(skip, [&](AudioNodeBase& node) { return node.setFs(value, this); });
    return accepted && linksAccepted;
}

void DeviceInput::prepare(AudioNodeBase* caller)
{
    const auto lock = quiesce();
    AudioSource::prepare(caller);
    channelSources.assign(nonNegative(nch), nullptr);
    // The buffer holds n · nch floats unless an FFT size reached the device, which makes no
    // spectral stream: then there is nothing to assemble into.
    const bool fits = buffer.size() == nonNegative(n) * nonNegative(nch);
    assembler.prepare(fits ? buffer.data() : nullptr, nonNegative(n), nonNegative(nch));
    latestStamp = {};
    callbackGrid = {};
    lateBefore = false;
    gap.store(false, std::memory_order_relaxed);
}

void DeviceInput::release(AudioNodeBase* caller)
{
    const auto lock = quiesce();
    assembler.prepare(nullptr, 0, 0);
    AudioSource::release(caller);
}

bool DeviceInput::link(AudioNodeBase& port)
{
    const auto lock = quiesce();
    return connect(port, *this);
}

void DeviceInput::unlink(AudioNodeBase& port)
{
    const auto lock = quiesce();
    if (std::find(links.begin(), links.end(), &port) == links.end()) return;
    removeOne(links, &port);
    removeOne(port.links, this);
    noteLinkChange();
}

bool DeviceInput::start()
{
    if (!openDevice(nch, fs, n)) return false;
    // The buffer tracker follows a device clock only within 1 % of the rate it was prepared
    // for: a device at another rate than its links asked for cannot be adopted.
    const double wanted = requestedRate > 0.0 ? requestedRate : fs;
    if (wanted > 0.0 && runningRate() != wanted) return false;
    startDevice();
    startTime.store(clock.now(), std::memory_order_release);
    return devicePlaying();
}

bool DeviceInput::isStalled()
{
    DeviceStallFacts facts;
    facts.playing = devicePlaying();
    facts.stopped = stopped.load(std::memory_order_acquire);
    facts.requiredChannels = arrayChannels;
    facts.activeChannels = activeChannels.load(std::memory_order_relaxed);
    facts.latestDeliveredChannels = latestDelivered.load(std::memory_order_relaxed);
    facts.blockFrames = n;
    facts.periodFrames = latestPeriod.load(std::memory_order_relaxed);
    const double running = deviceRate.load(std::memory_order_relaxed);
    facts.rate = running > 0.0 ? running : fs;
    facts.startTime = startTime.load(std::memory_order_acquire);
    facts.lastCallback = lastCallback.load(std::memory_order_acquire);
    facts.now = clock.now();
    return deviceStalled(facts);
}

void DeviceInput::deviceAboutToStart(const StartInfo& info)
{
    std::bitset<arrayChannels> carried;
    for (const int c : info.inputChannels)
        if (c >= 0 && c < arrayChannels) carried.set(static_cast<std::size_t>(c));
    {
        const auto lock = quiesce();
        inputChannels = info.inputChannels;
        periodCopy.assign(static_cast<std::size_t>(arrayChannels) * nonNegative(info.periodFrames), 0.0f);
    }
    deviceRate.store(info.rate, std::memory_order_relaxed);
    latestPeriod.store(info.periodFrames, std::memory_order_relaxed);
    activeChannels.store(static_cast<int>(carried.count()), std::memory_order_relaxed);
    latestDelivered.store(static_cast<int>(carried.count()), std::memory_order_relaxed);
    stopped.store(false, std::memory_order_release);
}

void DeviceInput::deviceCallback(const float* const* inputs, int numInputs, int frames) noexcept
{
    const TimePoint now = clock.now();
    if (pool != nullptr) {
        ParPool::threadNo = pool->nThreads;
        pool->logEvent(EventLog::busy);
    }
    lastCallback.store(now, std::memory_order_release);
    latestPeriod.store(frames, std::memory_order_relaxed);

    std::unique_lock lock(quiesceMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        gap.store(true, std::memory_order_relaxed);
    } else {
        const bool missed = missedPeriods(now, frames);
        const bool droppedBefore = gap.exchange(false, std::memory_order_relaxed);
        if (droppedBefore) assembler.reset();
        if (prepared.load(std::memory_order_acquire) && frames > 0) {
            const int delivered = mapInputs(inputs, numInputs);
            const bool torn = copyPeriod(frames);
            if (droppedBefore || missed || lateBefore || torn) markBreak();
            lateBefore = missed || torn;
            latestDelivered.store(delivered, std::memory_order_relaxed);
            if (nonNegative(delivered) < channelSources.size()) incomplete.fetch_add(1, std::memory_order_relaxed);
            pushBlocks(now, frames);
        }
        lock.unlock();
    }
    if (pool != nullptr) pool->logEvent(EventLog::idle);
}

bool DeviceInput::missedPeriods(TimePoint now, int frames) noexcept
{
    const double running = deviceRate.load(std::memory_order_relaxed);
    const double rate = running > 0.0 ? running : fs;
    if (!(rate > 0.0) || frames <= 0 || callbackGrid == TimePoint{}) {
        callbackGrid = now;
        return false;
    }
    const auto period = std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(frames / rate));
    const TimePoint expected = callbackGrid + period;
    const auto lateness = now - expected;
    if (lateness > period * 3 / 4) {
        // Late by most of a period: a period may have been lost. The grid starts again here, so
        // the periods that come bunched behind a late one count as on time.
        callbackGrid = now;
        return true;
    }
    // On time give or take the jitter: the grid takes an early callback at once and follows late
    // ones slowly, as far as a device clock a little slower than its nominal rate drifts.
    callbackGrid = lateness < lateness.zero() ? now : expected + lateness / 16;
    return false;
}

void DeviceInput::markBreak() noexcept
{
    breaks.fetch_add(1, std::memory_order_relaxed);
    streamBreak(owner);
}

int DeviceInput::mapInputs(const float* const* inputs, int numInputs) noexcept
{
    std::fill(channelSources.begin(), channelSources.end(), nullptr);
    const std::size_t count = std::min(nonNegative(numInputs), inputChannels.size());
    int delivered = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t c = nonNegative(inputChannels[i]);
        if (inputChannels[i] < 0 || c >= channelSources.size() || inputs[i] == nullptr) continue;
        if (channelSources[c] != nullptr) continue;
        channelSources[c] = inputs[i];
        ++delivered;
    }
    return delivered;
}

bool DeviceInput::copyPeriod(int frames) noexcept
{
    const std::size_t length = nonNegative(frames);
    const std::size_t channels = std::min(channelSources.size(), static_cast<std::size_t>(arrayChannels));
    if (length * channels > periodCopy.size()) return false;
    std::array<const float*, arrayChannels> sources{};
    for (std::size_t c = 0; c < channels; ++c) {
        sources[c] = channelSources[c];
        if (sources[c] == nullptr) continue;
        float* copy = periodCopy.data() + c * length;
        std::memcpy(copy, sources[c], length * sizeof(float));
        channelSources[c] = copy;
    }
    // A refill that overlapped the copy (which it may have overtaken) has changed samples already
    // copied by now. Another process writes them: the compiler must read them again.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (std::size_t c = 0; c < channels; ++c)
        if (sources[c] != nullptr && std::memcmp(sources[c], channelSources[c], length * sizeof(float)) != 0) return true;
    return false;
}

void DeviceInput::pushBlocks(TimePoint arrival, int frames) noexcept
{
    // Every block is stamped with the time its data became readable: the callback's. A block
    // that completed early in a longer period is still only readable now; dated back to its
    // last frame, it would tell the tracker that data was there before it was, and the host
    // would read up to it and wait. A prompt callback after a late one never dates back.
    latestStamp = std::max(arrival, latestStamp);
    assembler.feed(channelSources.data(), nonNegative(frames), [&](mtrixref<float, 2> block, std::size_t) {
        timestamp(latestStamp, owner);
        audio(block, owner);
    });
}

}  // namespace tavrin
