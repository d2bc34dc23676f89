#pragma once
// The CPU event log: a lock-free ring of time-stamped busy/idle/mark records, written by the
// audio thread, the pool's workers, the device thread and the array processor, and copied by
// the CPU timeline plot while they write.
//
// Writers claim a slot with one fetch_add on the ring's count and fill it in place; a full
// ring overwrites its oldest records. Every slot carries a sequence number (a per-slot
// seqlock over atomic fields), so a reader copying the ring never races a writer: it gets
// either a whole record or, for a slot that is being rewritten while it looks, an empty one
// (kind 0, which the plot skips). Should writers lap the whole ring while one of them is still
// filling its slot, the later record into that slot is dropped rather than mixed.

#include "graph/ring_buffer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin {

class EventLog {
public:
    // One record.
    struct event {
        std::int64_t time = 0;    // steady_clock time since its epoch, in nanoseconds
        std::int32_t thread = 0;  // ParPool::threadNo of the writer (the timeline's row)
        std::int32_t lane = 0;    // written equal to `thread`
        std::int32_t kind = 0;    // busy, idle or mark; 0 in a slot never written
    };
    static constexpr std::int32_t busy = 1;
    static constexpr std::int32_t idle = 2;
    static constexpr std::int32_t mark = 3;

    // Allocates and zeroes `capacity` slots.
    explicit EventLog(std::size_t capacity);

    // [any thread] Appends one record. Lock-free, allocation-free.
    void write(const event& record) noexcept;
    // [any thread] Appends a record of `kind` stamped now, with thread = lane = `thread`.
    void write(std::int32_t kind, std::int32_t thread) noexcept;

    // [any thread] Copies every slot, in slot order, into `out` (resized to size()) and
    // returns the count read after the copy. A slot caught mid-write comes out empty.
    std::size_t snapshot(std::vector<event>& out) const;
    // [any thread] The record in slot `index` (< size()), or an empty one when it is being
    // written.
    [[nodiscard]] event slot(std::size_t index) const noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return ring.size(); }
    // [any thread] Records ever written (acquire).
    [[nodiscard]] std::size_t written() const noexcept { return ring.written(); }

    [[nodiscard]] static std::int64_t nowNanoseconds() noexcept;

private:
    // One record behind its sequence: 2k + 1 while the k-th record is written, 2k + 2 once it
    // is complete, 0 never written. Every field is atomic, so readers and writers never race.
    struct Slot {
        std::atomic<std::uint64_t> sequence{0};
        std::atomic<std::int64_t> time{0};
        std::atomic<std::int32_t> thread{0};
        std::atomic<std::int32_t> lane{0};
        std::atomic<std::int32_t> kind{0};
    };

    bool tryRead(const Slot& s, event& out) const noexcept;

    // The ring's count is the only claim point; slots are guarded by their sequences.
    ring_buffer<Slot> ring;
};

}  // namespace tavrin
