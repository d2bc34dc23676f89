/*
 * Replaces every global operator new and delete, so each allocation goes through allocate, which
 * reads thread_local counters and a failure countdown. Work on other threads neither counts nor
 * fails. AllocationCounter snapshots the counts and switches counting on. AllocationFailure arms a
 * countdown that makes one allocation throw and then disarms itself. Every delete form releases
 * with std::free, matching the malloc or aligned_alloc that provided the memory.
 */
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t allocationCount = 0;
thread_local std::size_t allocatedBytes = 0;
thread_local bool counting = false;
thread_local bool failing = false;
thread_local std::size_t allocationsBeforeFailure = 0;
thread_local bool failed = false;

void* allocate(std::size_t size, std::size_t alignment)
{
    // Counting comes before the failure check, so the allocation that is made to fail is counted
    // too.
    if (counting) {
        ++allocationCount;
        allocatedBytes += size;
    }
    if (failing) {
        // With skip 2, the first two allocations bring the countdown from 2 to 0 and the third
        // throws. Clearing failing makes every later allocation succeed.
        if (allocationsBeforeFailure == 0) {
            failing = false;
            failed = true;
            throw std::bad_alloc();
        }
        --allocationsBeforeFailure;
    }
    // Zero is raised to 1 so that a null from malloc(0) cannot be mistaken for running out of
    // memory.
    if (size == 0) size = 1;
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

namespace tavrin::test {

// The previous counting flag is kept so a nested counter's destructor restores the outer one's
// state.
AllocationCounter::AllocationCounter() : start(allocationCount), startBytes(allocatedBytes), wasCounting(counting)
{
    counting = true;
}
AllocationCounter::~AllocationCounter() { counting = wasCounting; }
std::size_t AllocationCounter::allocations() const { return allocationCount - start; }
std::size_t AllocationCounter::bytes() const { return allocatedBytes - startBytes; }

AllocationFailure::AllocationFailure(std::size_t skip)
{
    failing = true;
    // Cleared so struck reports only on this instance's countdown.
    failed = false;
    allocationsBeforeFailure = skip;
}
AllocationFailure::~AllocationFailure() { failing = false; }
bool AllocationFailure::struck() const { return failed; }

}  // namespace tavrin::test

// Alignment 0 always takes the malloc branch.
void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
// Any bad_alloc, the injected one included, becomes a null return, as the nothrow forms require.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
