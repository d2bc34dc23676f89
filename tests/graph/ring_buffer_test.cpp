// The ring family: the history ring, its consumer views and snapshots.

#include "graph/ring_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin {
namespace {

TEST(RingBuffer, KeepsTheNewestWritesInSlotKModSize)
{
    ring_buffer<int> ring(4);
    for (int k = 0; k < 6; ++k) ring.publish(k);
    EXPECT_EQ(ring.storage, (std::vector<int>{4, 5, 2, 3}));
    EXPECT_EQ(ring.written(), 6u);
    EXPECT_EQ(ring.valid(), 4u);
    EXPECT_EQ(ring.at(ring.written() - 1), 5);
    EXPECT_EQ(&ring.at(5), &ring.storage[1]);

    ring_buffer<int, 4> fixed;
    for (int k = 0; k < 6; ++k) {
        const std::size_t claimed = fixed.claim();
        EXPECT_EQ(claimed, static_cast<std::size_t>(k));
        fixed.at(claimed) = k;
    }
    EXPECT_EQ(fixed.storage, ring.storage);
}

TEST(RingBuffer, OfSizeZeroStoresAndReadsNothingButCounts)
{
    // The buffer tracker's time ring has no slots for very long device blocks, yet its count
    // is the number of blocks seen.
    ring_buffer<int> ring;
    ring.publish(1);
    int value = -1;
    EXPECT_FALSE(ring.read(0, value));
    EXPECT_EQ(value, -1);
    EXPECT_EQ(ring.valid(), 0u);
    EXPECT_EQ(ring.written(), 1u);
}

TEST(RingBuffer, ResizeStartsAFreshHistory)
{
    ring_buffer<int> ring(2);
    ring.publish(9);
    ring.resize(3);
    EXPECT_EQ(ring.written(), 0u);
    EXPECT_EQ(ring.storage, (std::vector<int>{0, 0, 0}));
}

TEST(RingBuffer, AConsumerViewQueuesWhatTheWriterPublishes)
{
    ring_buffer<int> ring(3);
    RingView<int> consumer;
    ring.consumeWith(consumer);
    for (int k = 0; k < 5; ++k) ring.publish(10 + k);
    // The two counts form a queue: the consumer reads from its count up to the writer's.
    consumer.count.store(2);
    std::vector<int> queued;
    for (std::size_t k = consumer.written(); k < ring.written(); ++k) queued.push_back(consumer.load(k));
    EXPECT_EQ(queued, (std::vector<int>{12, 13, 14}));
}

TEST(RingBuffer, AdoptingNewSlotsKeepsTheCountAndHandsBackTheOldOnes)
{
    ring_buffer<int> ring(2);
    RingView<int> consumer;
    ring.consumeWith(consumer);
    ring.publish(1);
    ring.publish(2);
    std::vector<int> fresh(4, 7);
    ring.adopt(fresh);
    ring.consumeWith(consumer);
    EXPECT_EQ(fresh, (std::vector<int>{1, 2}));
    EXPECT_EQ(ring.written(), 2u);
    EXPECT_EQ(ring.size(), 4u);
    EXPECT_EQ(consumer.data(), ring.data());
    EXPECT_EQ(consumer.size(), 4u);
}

TEST(RingBuffer, ASnapshotCopiesEverySlotAndTheCountBeforeIt)
{
    ring_buffer<double> ring(3);
    for (int k = 0; k < 4; ++k) ring.publish(0.5 * k);
    std::vector<double> copy;
    EXPECT_EQ(ring.snapshot(copy), 4u);
    EXPECT_EQ(copy, (std::vector<double>{1.5, 0.5, 1.0}));
}

}  // namespace
}  // namespace tavrin
