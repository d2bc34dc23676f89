#pragma once
// The ring family, from the bottom up:
//  - AtomicSlot.h   storeSlot / loadSlot: race-free access to one slot.
//  - RingView.h     RingView<T>: slots + a count; publish (single writer), claim (several
//                   writers), load (any thread). A consumer's view over someone else's slots.
//  - ring_buffer.h  ring_buffer<T>: a RingView that owns its slots: the fixed-capacity history
//                   ring (the event log, the buffer tracker's statistics and time stamps, the
//                   quantile window, the metadata tap).
//  - SpscRing.h     SpscRing<T>: a bounded single-producer, single-consumer queue over a
//                   ring_buffer and a consumer view, whose writes never overwrite unread
//                   elements (the ThreadFilter's queues).
//
// ring_buffer: the element written as the k-th (from 0) lives in slot k mod size(); `count`
// says how many were ever written, so min(count, size()) are valid and the newest sits in slot
// (count - 1) mod size(). When writers outrun readers the oldest elements are overwritten; a
// ring never blocks. Writers:
//  - publish(value): one writer; the slot is stored atomically, then the count released.
//    Observers read with load(k) or snapshot() without a lock and without a data race.
//  - claim(): several writers; each takes a number, then fills slot at(k) under a guard of its
//    own (the event log's per-slot sequence).
// A consumer keeps a RingView of its own over the same slots (consumeWith) and advances its
// count; the two counts form a single-producer, single-consumer queue.

#include "graph/RingView.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace tavrin {

template <typename T, std::size_t Extent = std::dynamic_extent>
class ring_buffer : public RingView<T> {
public:
    ring_buffer()
        requires(Extent != std::dynamic_extent)
        : storage(Extent)
    {
        this->point(storage);
    }
    explicit ring_buffer(std::size_t capacity = 0)
        requires(Extent == std::dynamic_extent)
        : storage(capacity)
    {
        this->point(storage);
    }

    // [set-up, no concurrent access] New capacity, all elements T{}, count 0. Allocates.
    void resize(std::size_t capacity)
        requires(Extent == std::dynamic_extent)
    {
        storage.assign(capacity, T{});
        this->point(storage);
        this->count.store(0, std::memory_order_release);
    }
    // [set-up, or under the owner's mutex] Swaps in `fresh` as the slots, keeping the count;
    // `fresh` receives the old slots, to be freed where that may take its time.
    void adopt(std::vector<T>& fresh) noexcept
        requires(Extent == std::dynamic_extent)
    {
        storage.swap(fresh);
        this->point(storage);
    }
    // [set-up] Points a consumer's view at these slots (its count is its own).
    void consumeWith(RingView<T>& consumer) noexcept { consumer.point(storage); }

    // [any thread] Elements that still hold a write: min(count, size()).
    [[nodiscard]] std::size_t valid() const noexcept { return std::min(this->written(), this->size()); }

    // [any thread] Copies the element numbered k into `out`; false (nothing read) when the
    // ring has no slots.
    bool read(std::size_t k, T& out) const noexcept
    {
        if (this->size() == 0) return false;
        out = this->load(k);
        return true;
    }

    // [observer] Copies every slot (in slot order) and returns the count read before the copy.
    // Allocates when `out` is smaller than the ring.
    std::size_t snapshot(std::vector<T>& out) const
    {
        const std::size_t seen = this->written();
        out.resize(this->size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = loadSlot(storage[i]);
        return seen;
    }

    std::vector<T> storage;
};

}  // namespace tavrin
