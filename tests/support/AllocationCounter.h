#pragma once
// Counts heap allocations made by the current thread while an instance is alive, so a test can
// prove that an audio-path call allocates nothing. Works by replacing the global operator new.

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

private:
    std::size_t start;
    bool wasCounting;
};

}  // namespace tavrin::test

// Fails the test when `statement` allocates on the calling thread.
#define EXPECT_NO_ALLOCATION(statement)                                         \
    do {                                                                        \
        ::tavrin::test::AllocationCounter allocationCounter_;                   \
        statement;                                                              \
        EXPECT_EQ(allocationCounter_.allocations(), 0u) << "allocated: " #statement; \
    } while (false)
