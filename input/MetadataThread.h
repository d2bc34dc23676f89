#pragma once
// The metadata thread of an ambisonic chain and its wake-up. The chain's audio path counts
// every block that passes the chain node (from the device thread and the host thread alike) and
// wakes the thread about once per `wakeIntervalSeconds` of counted blocks; the thread then
// decodes the stream header from the chain's extract tap and passes the temperature on, holding
// `threadMutex` for the whole decode.
//
// Threads:
//  - countBlock [device or host audio thread]: one atomic decrement per block; once per period
//    it only tries `threadMutex` (the thread holds it through a decode that rebuilds matrices),
//    and when that fails the next counted block tries again, so no wake-up is lost and no audio
//    thread waits.
//  - everything else [graph thread]. The destructor stops and joins a running thread, so a
//    chain deleted without a release pass never destroys a joinable thread.

#include "array/StreamMetadata.h"
#include "array/TemperatureSink.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tavrin {

class MetadataThread {
public:
    MetadataThread(Metadata& metadata, TemperatureSink& sink) : metadata(metadata), sink(sink) {}
    ~MetadataThread() { stop(); }
    MetadataThread(const MetadataThread&) = delete;
    MetadataThread& operator=(const MetadataThread&) = delete;

    // Counted blocks per wake-up for a stream of n-frame blocks at fs: trunc(interval · fs / n),
    // at least 1 (also for n = 0, an unknown rate or a rate below n).
    [[nodiscard]] static std::int32_t periodBlocksFor(float intervalSeconds, double fs, int n) noexcept;

    // Starts the thread; a running one is stopped and joined first. Throws std::system_error
    // "thread constructor failed" when the thread cannot be created.
    void start();
    // Asks the thread to end, wakes it and joins it; nothing when none runs.
    void stop();
    [[nodiscard]] bool running() const noexcept { return metadataThread.joinable(); }

    // Sets the wake-up period for the stream; the first wake-up comes on the second counted
    // block. Clears a pending wake-up under `threadMutex`.
    void arm(double fs, int n);
    // Holds the thread off decoding (after the decode in progress) until resume: a chain's
    // preparation runs without it.
    void pause();
    void resume();

    // [audio threads] Counts one block.
    void countBlock() noexcept;

    // [any thread] Decodes run since construction (for tests and diagnostics).
    [[nodiscard]] std::uint64_t decodes() const noexcept { return decodeCount.load(std::memory_order_acquire); }
    [[nodiscard]] std::int32_t periodBlocks() const noexcept { return wakePeriodBlocks.load(std::memory_order_relaxed); }

    float wakeIntervalSeconds = 1.0f;

private:
    void threadFunction();

    Metadata& metadata;
    TemperatureSink& sink;
    // Guarded by threadMutex.
    bool stopThread = false;
    std::int32_t wakeThread = 0;
    bool paused = false;
    std::mutex threadMutex;
    std::condition_variable threadWake;
    // Armed by the graph thread, read by the audio threads; a wake-up is due when the
    // countdown passes 1.
    std::atomic<std::int32_t> wakePeriodBlocks{0};
    std::atomic<std::int32_t> blocksUntilWake{0};
    std::atomic<std::uint64_t> decodeCount{0};
    std::thread metadataThread;
};

}  // namespace tavrin
