#pragma once
// Overflow reports of a reblocking FIFO, recorded on the audio path and printed elsewhere:
// writing to a stream can block or allocate, so the writer only stores a record in a fixed
// single-producer single-consumer queue and counts it; a non-audio thread prints the lines
// "reblock overflow <frames> <room frames> <in.n> <out.n>". When the queue is full a record
// is counted but not kept.

#include <array>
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

    // [audio thread, the FIFO's writer] Counts and queues one overflow. Wait-free.
    void record(const Record& r) noexcept;
    // [message or graph thread] Prints and removes the queued records; returns how many.
    std::size_t print(std::ostream& stream);
    // [any thread] Overflows since construction, printed or not.
    [[nodiscard]] std::size_t count() const noexcept { return total.load(std::memory_order_relaxed); }

private:
    std::array<Record, capacity> records{};
    // Written by the writer (release), read by the printer (acquire).
    std::atomic<std::size_t> written{0};
    // Written by the printer (release), read by the writer (acquire) before reusing a slot.
    std::atomic<std::size_t> consumed{0};
    std::atomic<std::size_t> total{0};
    std::mutex printMutex;  // one printer at a time
};

}  // namespace tavrin
