#pragma once
// Slot accesses for rings that lock-free observers (the diagnostic plots) read while one writer
// fills them. A reader may see an old or a new element, never a torn one, and the access is
// free of data races. Relaxed order is enough for the slot itself: the ring's count carries
// the ordering (published with release, read with acquire). T must be trivially copyable and
// small enough for lock-free atomic access (8 bytes here: a double, an int64, a time point);
// a larger record needs a guard of its own, such as the event log's per-slot sequence.

#include <atomic>

namespace tavrin {

template <typename T>
void storeSlot(T& slot, const T& value) noexcept
{
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    static_assert(alignof(T) >= std::atomic_ref<T>::required_alignment);
    std::atomic_ref<T>(slot).store(value, std::memory_order_relaxed);
}

template <typename T>
[[nodiscard]] T loadSlot(const T& slot) noexcept
{
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    static_assert(alignof(T) >= std::atomic_ref<T>::required_alignment);
    // atomic_ref needs a non-const object; the load does not modify it.
    return std::atomic_ref<T>(const_cast<T&>(slot)).load(std::memory_order_relaxed);
}

}  // namespace tavrin
