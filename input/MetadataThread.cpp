/*
 * Implements the block-counted wake-up and the decode loop. Arm sets the period, and countBlock
 * counts down on the audio threads and raises wakeThread under a try-lock. ThreadFunction decodes
 * under threadMutex whenever it is woken and not paused. Start stops any running thread before
 * launching a new one, so at most one thread runs.
 */
#include "input/MetadataThread.h"

#include "array/MetadataDecode.h"

#include <cmath>
#include <limits>
#include <system_error>

namespace tavrin {

std::int32_t MetadataThread::periodBlocksFor(float intervalSeconds, double fs, int n) noexcept
{
    if (n <= 0) return 1;
    // For example, 1 s at 48 kHz in 192-frame blocks gives trunc(48000 / 192) = 250 blocks.
    const double blocks = std::trunc(static_cast<double>(intervalSeconds) * fs / n);
    if (!(blocks >= 1.0)) return 1;  // NaN too
    // Clamped so the cast below cannot overflow.
    if (blocks >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(blocks);
}

void MetadataThread::start()
{
    stop();
    {
        const std::lock_guard lock(threadMutex);
        // Reset because an earlier stop left stopThread true, which would end the new thread at
        // once.
        stopThread = false;
        wakeThread = 0;
    }
    try {
        metadataThread = std::thread(&MetadataThread::threadFunction, this);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
}

void MetadataThread::stop()
{
    if (!metadataThread.joinable()) return;
    {
        const std::lock_guard lock(threadMutex);
        stopThread = true;
    }
    threadWake.notify_all();
    metadataThread.join();
}

void MetadataThread::arm(double fs, int n)
{
    const std::int32_t period = periodBlocksFor(wakeIntervalSeconds, fs, n);
    const std::lock_guard lock(threadMutex);
    wakeThread = 0;
    wakePeriodBlocks.store(period, std::memory_order_relaxed);
    blocksUntilWake.store(2, std::memory_order_relaxed);
}

void MetadataThread::pause()
{
    const std::lock_guard lock(threadMutex);  // waits for a decode in progress
    paused = true;
}

void MetadataThread::resume()
{
    {
        const std::lock_guard lock(threadMutex);
        paused = false;
    }
    threadWake.notify_all();
}

void MetadataThread::countBlock() noexcept
{
    const std::int32_t period = wakePeriodBlocks.load(std::memory_order_relaxed);
    if (period <= 0) return;  // not armed yet
    // Only the block that takes the countdown from 1 to 0 (or below, after a missed try) wakes.
    if (blocksUntilWake.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::unique_lock lock(threadMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        blocksUntilWake.store(1, std::memory_order_relaxed);  // the next block tries again
        return;
    }
    wakeThread = 1;
    lock.unlock();
    threadWake.notify_all();
    // Reloaded only after a successful wake; a failed try leaves the countdown at 1 instead.
    blocksUntilWake.store(period, std::memory_order_relaxed);
}

void MetadataThread::threadFunction()
{
    std::unique_lock lock(threadMutex);
    for (;;) {
        // A wake-up raised while paused stays pending and is served after resume; stop ends the
        // loop even when paused.
        threadWake.wait(lock, [this] { return stopThread || (wakeThread != 0 && !paused); });
        if (stopThread) return;
        (void)decodeStreamMetadata(metadata, sink);
        decodeCount.fetch_add(1, std::memory_order_release);
        // CountBlock cannot raise a wake-up during the decode, since the lock is held, so clearing
        // here loses none.
        wakeThread = 0;
    }
}

}  // namespace tavrin
