#pragma once
// Standard allocator whose storage is aligned to `Align` bytes, for vectors handed to SIMD
// kernels (the FFT's work rows).

#include <cstddef>
#include <limits>
#include <new>

template <typename T, std::size_t Align>
struct AlignedAllocator {
    static_assert(Align >= alignof(T) && (Align & (Align - 1)) == 0, "alignment must be a power of two");
    using value_type = T;

    template <typename U>
    struct rebind {
        using other = AlignedAllocator<U, Align>;
    };

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U, Align>&) noexcept
    {
    }

    // Throws std::bad_array_new_length when count · sizeof(T) does not fit a size_t.
    [[nodiscard]] T* allocate(std::size_t count)
    {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new[](count * sizeof(T), std::align_val_t{Align}));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete[](p, std::align_val_t{Align}); }

    template <typename U>
    bool operator==(const AlignedAllocator<U, Align>&) const noexcept
    {
        return true;
    }
};
