#pragma once
// Counts heap allocations made by the current thread while an instance is alive, so a test can
// prove that an audio-path call allocates nothing; and makes one chosen allocation fail, so a
// test can show what an operation leaves behind when it runs out of memory. Works by replacing
// the global operator new.

#include <cstddef>

namespace tavrin::test {

class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Allocations on this thread since construction.
    [[nodiscard]] std::size_t allocations() const;
    // Bytes those allocations asked for (what was freed meanwhile is not taken off).
    [[nodiscard]] std::size_t bytes() const;

private:
    std::size_t start;
    std::size_t startBytes;
    bool wasCounting;
};

// While alive, the allocation numbered `skip` (from 0) on this thread throws std::bad_alloc;
// the others succeed.
class AllocationFailure {
public:
    explicit AllocationFailure(std::size_t skip);
    ~AllocationFailure();
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;

    // Whether the chosen allocation was attempted (and failed).
    [[nodiscard]] bool struck() const;
};

}  // namespace tavrin::test

// Fails the test when `statement` allocates on the calling thread.
#define EXPECT_NO_ALLOCATION(statement)                                         \
    do {                                                                        \
        ::tavrin::test::AllocationCounter allocationCounter_;                   \
        statement;                                                              \
        EXPECT_EQ(allocationCounter_.allocations(), 0u) << "allocated: " #statement; \
    } while (false)
