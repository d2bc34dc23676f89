#pragma once
// Overflow reports of a reblocking FIFO, recorded on the audio path and printed elsewhere:
// writing to a stream can block or allocate, so the writer only stores a record in a fixed
// single-producer single-consumer queue and counts it; a non-audio thread prints the lines
// "reblock overflow <frames> <room frames> <in.n> <out.n>". No overflow goes unreported: one
// that finds the queue full is counted apart, and the next print adds the line
// "reblock overflow, <n> more not itemised" for those.

#include "graph/SpscRing.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <ostream>

namespace tavrin {

class ReblockOverflowLog {
public:
    struct Record {
        long frames;      // the incoming block's frame count
        long roomFrames;  // free room in frames when it arrived
        int inN;
        int outN;
    };
    static constexpr std::size_t capacity = 64;

    ReblockOverflowLog() { queue.resize(capacity); }

    // [audio thread, the FIFO's writer] Counts and queues one overflow. Wait-free.
    void record(const Record& r) noexcept;
    // [message or graph thread] Prints the overflows recorded since the last print (itemised
    // while the queue held them, the rest as one count) and returns how many there were.
    std::size_t print(std::ostream& stream);
    // [any thread] Overflows since construction, printed or not.
    [[nodiscard]] std::size_t count() const noexcept { return total.load(std::memory_order_relaxed); }

private:
    SpscRing<Record> queue;  // writer: record; consumer: print, under printMutex
    // Overflows that found the queue full: record adds, print takes them all (exchange).
    std::atomic<std::size_t> unqueued{0};
    std::atomic<std::size_t> total{0};
    std::mutex printMutex;  // one printer at a time
};

}  // namespace tavrin
