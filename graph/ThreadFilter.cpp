#include "graph/ThreadFilter.h"

#include "graph/RealtimeThread.h"
#include "graph/SizeArithmetic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavrin {

ThreadFilter::ThreadFilter(ParPool* pool) : pool(pool) {}

ThreadFilter::~ThreadFilter() { stopThread(); }

void ThreadFilter::audio(mtrixref<float, 2> block, AudioNodeBase* caller)
{
    if (!fromInput(caller)) return;
    if (!threadRunning() || sampleFifo.capacity() == 0) {
        out.audio(block, this);
        return;
    }
    if (nonRealtime) {
        deliverHere(block);
        return;
    }
    const std::size_t floats = block.size();
    const std::size_t entries = gapFrames > 0 ? 2 : 1;
    const bool fits = block.dim[1] == ringChannels && floats <= sampleFifo.writable() && lengthFifo.writable() >= entries;
    if (!fits) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        gapFrames += block.dim[0];
        return;
    }
    markGap();
    // Samples first, then the length that makes the worker read them: each ring publishes its
    // count only after its elements are stored.
    sampleFifo.write(block.data, floats);
    const int frames = static_cast<int>(block.dim[0]);
    lengthFifo.write(&frames, 1);
    wake.release();
}

// [delivering thread] Queues the gap left by the blocks dropped since the last one that fitted.
void ThreadFilter::markGap()
{
    if (gapFrames == 0) return;
    const auto frames = static_cast<int>(std::min<std::uint64_t>(gapFrames, std::numeric_limits<int>::max()));
    const int entry = -frames;
    lengthFifo.write(&entry, 1);
    gapFrames -= static_cast<std::uint64_t>(frames);
}

// [delivering thread] Offline: the worker's queue first (it is pushed in order by the worker,
// whose pushes happen before it hands the entries back), then the silence of frames dropped
// since, then the block.
void ThreadFilter::deliverHere(mtrixref<float, 2> block)
{
    waitForWorker();
    pushSilence(gapFrames);
    gapFrames = 0;
    out.audio(block, this);
}

void ThreadFilter::waitForWorker() const noexcept
{
    for (;;) {
        const std::uint32_t seen = handledEntries.load(std::memory_order_acquire);
        if (lengthFifo.writable() == lengthFifo.capacity()) return;
        handledEntries.wait(seen, std::memory_order_acquire);
    }
}

void ThreadFilter::workerLoop()
{
    if (stop.load(std::memory_order_acquire)) return;
    for (;;) {
        wake.acquire();
        if (stop.load(std::memory_order_acquire)) return;
        if (pool != nullptr) pool->logEvent(EventLog::busy);
        deliverQueued();
        if (pool != nullptr) pool->logEvent(EventLog::idle);
    }
}

void ThreadFilter::deliverQueued()
{
    while (lengthFifo.readable() > 0 && !stop.load(std::memory_order_acquire)) {
        const int frames = *lengthFifo.peek(1).first;
        if (frames < 0) {
            pushSilence(static_cast<std::uint64_t>(-static_cast<std::int64_t>(frames)));
        } else {
            const std::size_t floats = static_cast<std::size_t>(frames) * ringChannels;
            const auto runs = sampleFifo.peek(floats);
            pushRun(runs.first, runs.firstCount);
            pushRun(runs.second, runs.secondCount);
            // Handed back only after the push, so the samples stay put while downstream reads them.
            sampleFifo.consume(floats);
        }
        lengthFifo.consume(1);
        handledEntries.fetch_add(1, std::memory_order_release);
        handledEntries.notify_all();
    }
}

void ThreadFilter::pushRun(float* data, std::size_t floats)
{
    if (floats == 0) return;
    out.audio({data, {floats / ringChannels, ringChannels}}, this);
}

// Dropped frames become silence of their length in their place, block by block (refilled, as a
// node downstream may work in place), and are counted once pushed.
void ThreadFilter::pushSilence(std::uint64_t frames)
{
    if (frames == 0 || ringChannels == 0) return;
    const std::size_t blockFrames = silence.size() / ringChannels;
    for (std::uint64_t left = frames; left > 0 && blockFrames > 0;) {
        const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(left, blockFrames));
        std::fill_n(silence.begin(), run * ringChannels, 0.0f);
        out.audio({silence.data(), {run, ringChannels}}, this);
        left -= run;
    }
    droppedFrameCount.fetch_add(frames, std::memory_order_release);
}

void ThreadFilter::sizeRings()
{
    // A rate or a buffer duration that is not a finite number sizes no ring beyond the hand-off.
    const bool known = workerExpected && in.n > 0 && in.nch > 0 && std::isfinite(in.fs) && in.fs > 0.0;
    constexpr auto limit = static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max());
    std::size_t blocks = 0;
    std::size_t lengths = 0;
    if (known) {
        const double blocksPerSecond = in.fs / in.n;
        blocks = wholeCount(bufferSeconds * blocksPerSecond, limit);
        lengths = wholeCount(bufferSeconds * in.fs * lengthEntriesPerBlock / in.n, limit);
        if (blocks == 0) {
            blocks = std::max(handOffBlocks, wholeCount(std::ceil(handOffSeconds * blocksPerSecond), limit));
            lengths = wholeCount(static_cast<double>(blocks) * lengthEntriesPerBlock, limit);
        }
    }
    ringChannels = known ? positive(in.nch) : 0;
    const std::size_t blockFloats = checkedProduct(positive(in.n), ringChannels, "ThreadFilter: ring size");
    sampleFifo.resize(checkedProduct(blocks, blockFloats, "ThreadFilter: ring size"));
    lengthFifo.resize(lengths);
    silence.assign(blocks > 0 ? blockFloats : 0, 0.0f);
}

void ThreadFilter::prepare(AudioNodeBase* caller)
{
    holdWorkerForFlood();
    try {
        sizeRings();
        Filter::prepare(caller);
    } catch (...) {
        --floodDepth;
        throw;
    }
    resumeWorkerAfterFlood();
}

void ThreadFilter::release(AudioNodeBase* caller)
{
    holdWorkerForFlood();
    try {
        Filter::release(caller);
    } catch (...) {
        --floodDepth;
        throw;
    }
    resumeWorkerAfterFlood();
}

void ThreadFilter::holdWorkerForFlood()
{
    const bool wasRunning = stopWorker();
    if (floodDepth++ == 0)
        restartAfterFlood = wasRunning;
    else
        restartAfterFlood = restartAfterFlood || wasRunning;
}

void ThreadFilter::resumeWorkerAfterFlood()
{
    if (--floodDepth > 0 || !restartAfterFlood) return;
    restartAfterFlood = false;
    startThread();
}

void ThreadFilter::startThread()
{
    if (floodDepth > 0) {
        restartAfterFlood = true;
        return;
    }
    if (threadRunning()) return;
    stop.store(false, std::memory_order_release);
    worker = startRealtimeThread([this] { workerLoop(); });
    running.store(true, std::memory_order_release);
}

bool ThreadFilter::stopThread()
{
    restartAfterFlood = false;
    return stopWorker();
}

bool ThreadFilter::stopWorker()
{
    if (!worker.joinable()) return false;
    stop.store(true, std::memory_order_release);
    wake.release();
    worker.join();
    running.store(false, std::memory_order_release);
    stop.store(false, std::memory_order_release);
    // Leftover wake-ups and blocks would make a restarted worker replay stale audio.
    while (wake.try_acquire()) {
    }
    lengthFifo.discardReadable();
    sampleFifo.discardReadable();
    gapFrames = 0;
    return true;
}

}  // namespace tavrin
