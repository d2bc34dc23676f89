// The single-producer, single-consumer ring under the ThreadFilter: all-or-nothing writes,
// wrapped runs, and an empty ring that refuses everything.

#include "graph/SpscRing.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin {
namespace {

// peek returns up to two contiguous runs, the second one wrapping to the ring's start, so joining
// them gives the readable values in order.
std::vector<int> readRuns(SpscRing<int>& ring, std::size_t count)
{
    const auto runs = ring.peek(count);
    std::vector<int> values(runs.first, runs.first + runs.firstCount);
    values.insert(values.end(), runs.second, runs.second + runs.secondCount);
    return values;
}

TEST(SpscRing, AWriteThatDoesNotFitIsRefusedWholeAndOverwritesNothing)
{
    SpscRing<int> ring;
    ring.resize(5);
    const int first[] = {1, 2, 3, 4};
    const int second[] = {5, 6};
    // Four of the five slots are now full, leaving room for one value.
    ASSERT_TRUE(ring.write(first, 4));

    // The two-value write does not fit, so none of it is stored and the four readable values are
    // unchanged.
    EXPECT_FALSE(ring.write(second, 2));
    EXPECT_EQ(ring.readable(), 4u);
    EXPECT_EQ(readRuns(ring, 4), (std::vector<int>{1, 2, 3, 4}));

    // Consuming two values frees two slots, giving 1 + 2 = 3 writable slots.
    ring.consume(2);
    EXPECT_EQ(ring.writable(), 3u);
    EXPECT_TRUE(ring.write(second, 2));
}

TEST(SpscRing, ARunPastTheEndComesBackAsTwoRunsInOrder)
{
    SpscRing<int> ring;
    ring.resize(5);
    const int values[] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(ring.write(values, 3));
    ring.consume(3);
    // After 3 writes and 3 reads, both positions are at slot 3, so four values fill slots 3 and 4
    // and then wrap to slots 0 and 1.
    ASSERT_TRUE(ring.write(values + 3, 4));  // slots 3, 4, 0, 1

    const auto runs = ring.peek(4);
    EXPECT_EQ(runs.firstCount, 2u);
    EXPECT_EQ(runs.secondCount, 2u);
    EXPECT_EQ(readRuns(ring, 4), (std::vector<int>{4, 5, 6, 7}));
}

TEST(SpscRing, AnEmptyRingRefusesWritesAndDiscardingEmptiesIt)
{
    // A default-constructed ring has no slots, so any non-empty write is refused, while a
    // zero-count write succeeds.
    SpscRing<int> empty;
    const int v = 1;
    EXPECT_FALSE(empty.write(&v, 1));
    EXPECT_TRUE(empty.write(&v, 0));
    EXPECT_EQ(empty.readable(), 0u);

    SpscRing<int> ring;
    ring.resize(3);
    ring.write(&v, 1);
    // discardReadable drops unread values without reading them, so the whole capacity becomes
    // writable again.
    ring.discardReadable();
    EXPECT_EQ(ring.readable(), 0u);
    EXPECT_EQ(ring.writable(), 3u);
}

}  // namespace
}  // namespace tavrin
