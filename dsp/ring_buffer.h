#pragma once
// Fixed-capacity history ring shared between writers and lock-free readers. The element
// written as the k-th (from 0) lives in slot k mod size(); `count` says how many were ever
// written, so min(count, size()) are valid and the newest sits in slot (count - 1) mod size().
// When writers outrun readers the oldest elements are overwritten; a ring never blocks.
//
// Two writer forms:
//  - pushClaimed: claim a slot (fetch_add), then write it. Several writers never share a slot
//    unless size() writes happen while one is still writing. A reader can see a slot while it
//    is written: only for data where that is acceptable, or with its own per-slot guard.
//  - pushPublished: write slot count mod size(), then publish (release), so a reader that
//    acquires `count` never counts an element still being written. One writer only.
// A consumer keeps its own count of consumed elements beside `count`: the two counts form a
// single-producer, single-consumer queue whose fill is their difference.
// A ring of size 0 stores nothing and counts nothing.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

namespace tavrin {

template <typename T, std::size_t Extent = std::dynamic_extent>
class ring_buffer {
public:
    ring_buffer()
        requires(Extent != std::dynamic_extent)
        : storage(Extent), view(storage.data(), Extent)
    {
    }
    explicit ring_buffer(std::size_t capacity = 0)
        requires(Extent == std::dynamic_extent)
        : storage(capacity), view(storage.data(), capacity)
    {
    }
    ring_buffer(const ring_buffer&) = delete;
    ring_buffer& operator=(const ring_buffer&) = delete;

    // [set-up, no concurrent access] New capacity, all elements T{}, count 0.
    void resize(std::size_t capacity)
        requires(Extent == std::dynamic_extent)
    {
        storage.assign(capacity, T{});
        view = std::span<T, Extent>(storage.data(), capacity);
        count.store(0, std::memory_order_release);
    }

    [[nodiscard]] std::size_t size() const noexcept { return view.size(); }
    [[nodiscard]] std::size_t written() const noexcept { return count.load(std::memory_order_acquire); }
    [[nodiscard]] std::size_t valid() const noexcept { return std::min(written(), size()); }

    // The slot of the k-th element written (precondition: size() > 0).
    [[nodiscard]] T& at(std::size_t k) noexcept { return view[k % view.size()]; }
    [[nodiscard]] const T& at(std::size_t k) const noexcept { return view[k % view.size()]; }

    // Copies the k-th element into `out`; false (nothing read) for an empty ring.
    bool read(std::size_t k, T& out) const noexcept
    {
        if (view.empty()) return false;
        out = at(k);
        return true;
    }

    // [any writer] Claims the next slot, then writes it; returns the claimed index.
    std::size_t pushClaimed(const T& value) noexcept
    {
        if (view.empty()) return 0;
        const std::size_t k = count.fetch_add(1);
        at(k) = value;
        return k;
    }

    // [single writer] Writes the next slot, then makes it visible.
    void pushPublished(const T& value) noexcept
    {
        if (view.empty()) return;
        const std::size_t k = count.load(std::memory_order_relaxed);
        at(k) = value;
        count.store(k + 1, std::memory_order_release);
    }

    // [observer] Copies the whole storage (slot order) and returns the count read before it.
    std::size_t snapshot(std::vector<T>& out) const
    {
        const std::size_t seen = written();
        out.assign(view.begin(), view.end());
        return seen;
    }

    std::vector<T> storage;
    std::span<T, Extent> view;
    std::atomic<std::size_t> count{0};
};

}  // namespace tavrin
