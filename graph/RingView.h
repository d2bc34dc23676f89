#pragma once
// One view of a ring: its slots (owned elsewhere, by a ring_buffer or a plain vector) and a
// count of elements. The element numbered k (from 0) lives in slot k mod size(); the count
// says how many elements the view's owner has written (a writer's view) or consumed (a
// consumer's view). Two views over one storage form a single-producer, single-consumer queue
// whose fill is the difference of their counts.
//
// Contract (who writes, who reads, what ordering):
//  - `count` is the only synchronised field. Its owner stores it with release after the slots
//    it covers are written (or read, for a consumer); the other side loads it with acquire
//    before touching those slots.
//  - The slot pointer and size change only through point(), at set-up or under the owner's
//    mutex while neither side runs.
//  - publish / load access one slot atomically (AtomicSlot.h): for elements that lock-free
//    observers read while the writer fills the ring. Bulk users (the buffer tracker's sample
//    queue) copy slots with plain memory operations and rely on the counts alone.

#include "graph/AtomicSlot.h"

#include <atomic>
#include <cstddef>
#include <vector>

namespace tavrin {

template <typename T>
class RingView {
public:
    RingView() = default;
    RingView(const RingView&) = delete;
    RingView& operator=(const RingView&) = delete;

    // [set-up] Points the view at other slots, keeping the count.
    void point(T* slots, std::size_t size) noexcept
    {
        first = slots;
        slotCount = size;
    }
    template <typename Alloc>
    void point(std::vector<T, Alloc>& storage) noexcept
    {
        point(storage.data(), storage.size());
    }

    [[nodiscard]] T* data() const noexcept { return first; }
    [[nodiscard]] std::size_t size() const noexcept { return slotCount; }
    // The slot of the element numbered k (precondition: size() > 0).
    [[nodiscard]] T& at(std::size_t k) const noexcept { return first[k % slotCount]; }

    // [any thread] Elements written (or consumed) so far, acquired.
    [[nodiscard]] std::size_t written() const noexcept { return count.load(std::memory_order_acquire); }

    // [single writer] Stores the next element atomically, then publishes it (release), so that
    // a reader that acquires the count never counts an element still being written. A view of
    // no slots stores nothing but still counts.
    void publish(const T& value) noexcept
    {
        const std::size_t k = count.load(std::memory_order_relaxed);
        if (slotCount > 0) storeSlot(at(k), value);
        count.store(k + 1, std::memory_order_release);
    }
    // [any writer] Claims the number of the next element for a writer that fills its slot
    // itself, under a guard of its own (the event log's per-slot sequence).
    [[nodiscard]] std::size_t claim() noexcept { return count.fetch_add(1); }
    // [any thread] The element numbered k, read atomically (precondition: size() > 0).
    [[nodiscard]] T load(std::size_t k) const noexcept { return loadSlot(at(k)); }

    std::atomic<std::size_t> count{0};

private:
    T* first = nullptr;
    std::size_t slotCount = 0;
};

}  // namespace tavrin
