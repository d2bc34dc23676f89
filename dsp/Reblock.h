#pragma once
// Re-cuts a time-domain stream from blocks of in.n frames into blocks of out.n frames through
// an interleaved sample FIFO. Push mode delivers every complete output block as soon as it is
// written; pull mode only stores, and delivers one block per `requestAudio`, asking upstream
// for more (unless `askUpstream` is off) and completing a shortfall with silence.
//
// Threads: one writer (`audio`: the audio thread or a ThreadFilter worker) and one reader
// (`requestAudio` on the host's audio thread, or the push-mode delivery inside `audio`). The
// counts are atomics: the writer publishes `fifo.writer.count` (release) after copying, the
// reader publishes `fifo.reader.count` (release) after copying out; each acquires the other's.
// In pull mode `writeMutex` serialises the writer's copy with the request's shortfall fill, the
// one step where the reader moves the writer's count: a block that lands during a request
// either counts toward it or lands after the silence, never under it. The lock is held for one
// block copy.
// `prepare` and `release` run under the graph mutex while no blocks flow.
//
// Priming (pull mode): the FIFO starts each preparation holding `primeFrames` frames of
// silence, so that requests are answered from stored frames while upstream delivers whole
// input blocks at its own pace; the stream is delayed by exactly that much.
//
// Late blocks (pull mode): a request that finds too few frames is completed with silence, and
// as many frames of what arrives next are dropped, so a block that comes late costs a gap
// rather than a lasting extra delay: every frame delivered is either the frame of the stream
// that belongs there or silence, however far behind the writer is.
//
// Overflow: a block that does not fit the free room is cut to the whole frames that fit (the
// excess is dropped, unread samples are never overwritten); each such block is counted and
// queued as a "reblock overflow" line, printed by `reportOverflows` off the audio thread.

#include "dsp/ReblockOverflowLog.h"
#include "graph/Filter.h"
#include "graph/RingView.h"
#include "graph/ring_buffer.h"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <vector>

namespace tavrin {

class Reblock : public Filter {
public:
    Reblock(bool pullMode, int capacityFrames) : pullMode(pullMode), capacityFrames(capacityFrames) {}

    // Push mode: whole input blocks collected before an output block is complete. Pull mode:
    // the priming. Unknown while in.n or in.fs is 0.
    [[nodiscard]] std::optional<double> getLatency() const override;
    // The two block lengths are independent.
    bool onSetN(AudioNodeBase*) override { return true; }
    // [writer thread] Stores one block; in push mode delivers what is complete.
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    // [reader thread] Delivers one block of out.n frames holding the `seconds` asked for (at
    // most out.n frames; the rest of the block is silence).
    void requestAudio(double seconds, AudioNodeBase* caller) override;
    // [graph thread] Sizes and empties the FIFO (and prints pending overflow lines).
    void prepare(AudioNodeBase* caller) override;
    void release(AudioNodeBase* caller) override;

    // [message or graph thread] Prints the queued overflow lines; returns how many.
    std::size_t reportOverflows(std::ostream& stream = std::cout) { return overflows.print(stream); }
    // [any thread] Overflowing blocks since construction.
    [[nodiscard]] std::size_t overflowCount() const noexcept { return overflows.count(); }

    const bool pullMode;
    // The FIFO: float k of the stream lives in slot k mod size; fill = writer.count −
    // reader.count. Slots are copied in bulk; the counts order the two sides.
    struct Fifo {
        ring_buffer<float> writer;  // count = floats ever written: writer (and shortfall fill)
        RingView<float> reader;     // count = floats ever read: reader
    } fifo;
    // Explicit FIFO length in frames; 0 selects 2 · out.n + in.n frames, what the stream needs
    // with blocks of at most in.n frames: push mode holds less than an output block between
    // blocks; a pull request that finds less than the frames it wants asks upstream for whole
    // input blocks covering them, so the fill may reach almost two output blocks and an input
    // block. Room for the priming comes on top.
    int capacityFrames;
    // Pull mode: frames of silence stored at prepare. Set before prepare.
    int primeFrames = 0;
    // Pull mode: whether a request that finds too few frames asks upstream for input blocks
    // (dropping what they bring beyond that). Off where upstream never answers and the writer
    // runs on another thread: a block it delivers during the request must not count as surplus.
    bool askUpstream = true;
    // [any thread] Pull mode: frames of silence put in for requests that found too few frames,
    // and frames of late blocks dropped in return, since construction.
    [[nodiscard]] std::uint64_t silencedFrames() const noexcept { return silenced.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t droppedLateFrames() const noexcept { return droppedLate.load(std::memory_order_relaxed); }

private:
    void write(const float* source, std::size_t count, std::size_t at) noexcept;
    void writeZeros(std::size_t count, std::size_t at) noexcept;
    void read(float* destination, std::size_t count, std::size_t at) const noexcept;
    void deliverComplete();
    std::size_t fillShortfall(std::size_t expected, std::size_t needed);
    std::size_t lateFramesToDrop(std::size_t frames) noexcept;
    void resetFifo(std::size_t capacity);

    std::mutex writeMutex;  // pull mode: the writer's copy and count versus the shortfall fill
    // Under writeMutex: frames of silence put in and not yet matched by late frames dropped.
    std::uint64_t lateDebt = 0;
    std::atomic<std::uint64_t> silenced{0};
    std::atomic<std::uint64_t> droppedLate{0};
    ReblockOverflowLog overflows;
};

}  // namespace tavrin
