#pragma once
// One view of a ring whose storage another object owns: element pointer, capacity and a count
// of elements. Two views over one storage form a single-producer, single-consumer queue: the
// writer's count says how many elements were ever written, the reader's how many were
// consumed, and the element numbered k lives in slot k mod size.
//
// Threads: `count` is the only synchronised field. `data` and `size` change only when the
// owner re-points the view (set-up, or under the owner's mutex).

#include <atomic>
#include <cstddef>
#include <vector>

namespace tavrin {

template <typename T>
struct RingView {
    T* data = nullptr;
    std::size_t size = 0;
    std::atomic<std::size_t> count{0};

    // Points the view at `storage`, keeping the count.
    void point(std::vector<T>& storage) noexcept
    {
        data = storage.data();
        size = storage.size();
    }

    // The slot of the element numbered k (precondition: size > 0).
    [[nodiscard]] T& at(std::size_t k) const noexcept { return data[k % size]; }
};

}  // namespace tavrin
