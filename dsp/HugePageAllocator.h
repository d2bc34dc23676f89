#pragma once
// Standard allocator for the large tables a frame streams through in full (the encoder's
// column copy, some 10 MB at order 5): from 2 MB on, on storage aligned to 2 MB and marked for
// the kernel's transparent huge pages, so that the stream needs one TLB entry per 2 MB instead
// of one per 4 KB page. On 4 KB pages the 2500 pages of such a stream, plus the pages the rest
// of the frame touches, overflow the second-level TLB: the column products then paid a page
// walk every 4 KB and took 1.3-1.4 times as long inside a frame as on huge pages (not so when
// run alone, where the stream's pages just fit). Smaller buffers get 64-byte alignment, as
// AlignedAllocator's. Where the kernel grants no huge pages the storage works the same, on 4 KB
// pages. Large buffers are rounded up to whole huge pages (at most 2 MB more).

#include <cstddef>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

template <typename T>
struct HugePageAllocator {
    static constexpr std::size_t hugePage = std::size_t{2} << 20;
    static constexpr std::size_t lineAlign = 64;
    static_assert(lineAlign >= alignof(T));
    using value_type = T;

    template <typename U>
    struct rebind {
        using other = HugePageAllocator<U>;
    };

    HugePageAllocator() noexcept = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept
    {
    }

    // Whether `count` elements take huge pages (and the 2 MB alignment).
    [[nodiscard]] static constexpr bool onHugePages(std::size_t count) noexcept
    {
        return count * sizeof(T) >= hugePage;
    }

    // Throws std::bad_array_new_length when count · sizeof(T), rounded up to whole huge pages,
    // does not fit a size_t.
    [[nodiscard]] T* allocate(std::size_t count)
    {
        if (count > (std::numeric_limits<std::size_t>::max() - hugePage) / sizeof(T)) throw std::bad_array_new_length();
        if (!onHugePages(count))
            return static_cast<T*>(::operator new[](count * sizeof(T), std::align_val_t{lineAlign}));
        // Whole huge pages, so that the last one is not left on 4 KB pages, nor shared with
        // another allocation that the advice would then cover too.
        const std::size_t bytes = (count * sizeof(T) + hugePage - 1) / hugePage * hugePage;
        void* p = ::operator new[](bytes, std::align_val_t{hugePage});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        // Advice only: refused (no THP in this kernel), the storage stays on 4 KB pages.
        (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t count) noexcept
    {
        ::operator delete[](p, std::align_val_t{onHugePages(count) ? hugePage : lineAlign});
    }

    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept
    {
        return true;
    }
};
