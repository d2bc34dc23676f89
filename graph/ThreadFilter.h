#pragma once
// Moves everything downstream of it onto a worker thread of its own, so that the delivering
// (host audio) thread only copies the block into a ring and wakes the worker. Without a worker
// it is transparent and pushes each block on the calling thread.
//
// Blocks always travel through the rings, never as views of the sender's storage: with
// `bufferSeconds` 0 the rings still hold `handOffSeconds` of audio (at least `handOffBlocks`
// blocks), so the sender may overwrite its buffer as soon as `audio` returns, and the worker may
// spend one reblocking hop downstream while blocks keep arriving. A block that does not fit (the
// worker is behind, or the block is larger than the ring) is dropped whole and counted; nothing
// unread is overwritten. The gap it leaves is queued with the next block that fits, and the
// worker pushes that many frames of silence in its place (`droppedFrames`), so everything
// downstream keeps its alignment with the stream.
//
// Rendering offline (`setNonRealtime`): the host waits for every block anyway, so blocks are
// pushed on the delivering thread, after the worker has pushed whatever it still held; nothing is
// dropped and the result is that of a filter without a worker.
//
// The worker is held stopped while a prepare or release flood passes this filter, so it never
// pushes into nodes whose buffers the flood resizes; queued blocks are discarded then, as on
// every stop, rather than delivered stale.
//
// Threads: `audio` runs on the delivering thread; the worker runs the downstream graph, and so
// does the delivering thread offline (never both at once: it waits for the worker's queue to
// empty, and the worker's pushes happen before it hands the entries back). The other operations
// run on the thread that changes the graph, under the graph's mutex, while no block is being
// delivered.
//
// Owners: the worker is held only when a flood reaches this filter. A flood started downstream
// of it reaches the downstream nodes first, and an owner that destroys downstream members
// before this filter would pull them from under the worker: stop the worker (`stopThread`)
// before either.

#include "graph/Filter.h"
#include "graph/ParPool.h"
#include "graph/Semaphore.h"
#include "graph/SpscRing.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tavrin {

class ThreadFilter : public Filter {
public:
    // What the rings hold when `bufferSeconds` leaves them no block: this much audio, and never
    // fewer than handOffBlocks blocks. A worker kept off its core for longer than the rings hold
    // (on a busy machine that is seen for 100 ms) loses input, and the chain downstream then
    // recovers from a gap of silence in its input rather than from mere lateness.
    static constexpr double handOffSeconds = 0.25;
    static constexpr std::size_t handOffBlocks = 4;
    // Length entries per block of ring space (blocks may come shorter than in.n).
    static constexpr double lengthEntriesPerBlock = 10.0;

    // `pool` may be null; only its event log is used.
    explicit ThreadFilter(ParPool* pool);
    // Stops the worker (join), then frees the rings and cuts the filter out of the graph.
    ~ThreadFilter() override;

    // [audio thread] From `in`: with a worker, copies the block into the rings and wakes the
    // worker (or drops it when it does not fit); without one, or with rings left empty by
    // unknown parameters, pushes it from `out` at once. Allocation-free; waits only offline,
    // for the worker to finish the blocks it holds. Blocks from any other side are ignored.
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    // [delivering thread] Whether the host renders offline (as JUCE's isNonRealtime): then each
    // block is pushed on the delivering thread, in order after the worker's. May change between
    // any two blocks while prepared.
    void setNonRealtime(bool offline) noexcept { nonRealtime = offline; }
    // [graph thread] Holds the worker stopped, sizes the rings for B = trunc(bufferSeconds ·
    // in.fs / in.n) blocks of in.n · in.nch floats (the hand-off size when B is 0) and ten
    // length entries per block (none unless `workerExpected`), continues the
    // flood, then lets the worker run again if it ran (or was started meanwhile).
    void prepare(AudioNodeBase* caller) override;
    // [graph thread] Continues the flood with the worker held stopped, as prepare does.
    void release(AudioNodeBase* caller) override;

    // [graph thread] Starts the worker unless it runs. Throws std::system_error "thread
    // constructor failed" when it cannot be created. During a flood the start is deferred to
    // the flood's end.
    void startThread();
    // [graph thread] Stops and joins the worker if it runs; queued blocks and wake-ups are
    // discarded. Returns whether a worker was running.
    bool stopThread();
    // [any thread]
    [[nodiscard]] bool threadRunning() const noexcept { return running.load(std::memory_order_acquire); }
    // [any thread] Whether a stop has been asked for and not yet completed.
    [[nodiscard]] bool stopRequested() const noexcept { return stop.load(std::memory_order_acquire); }
    // [any thread] Blocks refused because they did not fit the rings, since construction.
    [[nodiscard]] std::uint64_t droppedBlocks() const noexcept { return dropped.load(std::memory_order_relaxed); }
    // [any thread] The frames of those blocks, counted (with release) when their silence is
    // pushed in their place: after the blocks before the gap, before the blocks after it.
    [[nodiscard]] const std::atomic<std::uint64_t>& droppedFrames() const noexcept { return droppedFrameCount; }

    // Frame counts of the queued blocks; a negative entry marks a gap of that many dropped
    // frames. Delivering thread writes, worker reads.
    SpscRing<int> lengthFifo;
    // Seconds of audio the rings hold; 0 keeps only the hand-off ring. Set before prepare.
    float bufferSeconds = 0.0f;
    // Whether a worker is to run after the next prepare. Without one the rings are never written,
    // and prepare sizes none (a quarter second of 84 channels is 4 MB of fresh memory to clear).
    // A worker started on empty rings leaves the filter transparent. Set before prepare.
    bool workerExpected = true;
    // Interleaved samples of the queued blocks. Delivering thread writes, worker reads.
    SpscRing<float> sampleFifo;
    ParPool* pool;

private:
    void workerLoop();
    // [worker] Pushes every queued block from `out`, stopping early when asked to end.
    void deliverQueued();
    void pushRun(float* data, std::size_t floats);
    void pushSilence(std::uint64_t frames);
    void markGap();
    void waitForWorker() const noexcept;
    void deliverHere(mtrixref<float, 2> block);
    void sizeRings();
    bool stopWorker();
    void holdWorkerForFlood();
    void resumeWorkerAfterFlood();

    // Asks the worker to end. Graph thread writes (release), worker reads after each wake-up
    // (acquire). Private with `wake` and `worker`: stopping must go through stopThread(), which
    // also discards what the stopped worker left queued.
    std::atomic<bool> stop{false};
    // One release per block handed over (and one to stop the worker).
    Semaphore wake{0};
    // Graph thread only.
    std::thread worker;
    // Whether a worker runs. Graph thread writes (release), delivering thread reads (acquire).
    std::atomic<bool> running{false};
    // Delivering thread increments; any thread reads.
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> droppedFrameCount{0};
    // Length entries the worker has finished (pushed and consumed); raised with release and
    // notified after each, for a delivering thread that waits for the worker offline.
    std::atomic<std::uint32_t> handledEntries{0};
    // Delivering thread: frames dropped since the last gap entry went into the length ring.
    std::uint64_t gapFrames = 0;
    // Delivering thread (set with each block by the chain's owner).
    bool nonRealtime = false;
    // One block of silence, pushed (refilled each time) in place of dropped frames.
    std::vector<float> silence;
    // Channels per queued frame, fixed by prepare while no worker runs.
    std::size_t ringChannels = 0;
    // Graph thread only: floods in progress through this filter, and whether the worker is to
    // run again when the last one ends.
    int floodDepth = 0;
    bool restartAfterFlood = false;
};

}  // namespace tavrin
