#pragma once
// Slot accesses for rings that lock-free observers (the diagnostic plots) read while a writer
// fills them. A reader may see an old or a new element, never a torn one, and the access is
// free of data races. Relaxed order is enough for the slot itself: the ring's count carries
// the ordering (published with release, read with acquire).

#include "dsp/ring_buffer.h"

#include <atomic>
#include <cstddef>

namespace tavrin {

template <typename T>
void storeSlot(T& slot, const T& value) noexcept
{
    static_assert(alignof(T) >= std::atomic_ref<T>::required_alignment);
    std::atomic_ref<T>(slot).store(value, std::memory_order_relaxed);
}

template <typename T>
[[nodiscard]] T loadSlot(const T& slot) noexcept
{
    static_assert(alignof(T) >= std::atomic_ref<T>::required_alignment);
    // atomic_ref needs a non-const object; the load does not modify it.
    return std::atomic_ref<T>(const_cast<T&>(slot)).load(std::memory_order_relaxed);
}

// [single writer] Writes the next element of `ring`, then publishes it (release), so that a
// reader that acquires the count never counts an element still being written.
template <typename T>
void publishSlot(ring_buffer<T>& ring, const T& value) noexcept
{
    if (ring.size() == 0) return;
    const std::size_t k = ring.count.load(std::memory_order_relaxed);
    storeSlot(ring.at(k), value);
    ring.count.store(k + 1, std::memory_order_release);
}

// [any thread] The element numbered k of `ring` (precondition: ring.size() > 0).
template <typename T>
[[nodiscard]] T readSlot(const ring_buffer<T>& ring, std::size_t k) noexcept
{
    return loadSlot(ring.at(k));
}

}  // namespace tavrin
