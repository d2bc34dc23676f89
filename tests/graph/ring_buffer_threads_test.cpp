// The history ring as a single-producer single-consumer queue across two real threads.

#include "graph/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>
#include <thread>

namespace tavrin {
namespace {

// Small enough for a lock-free slot: two halves that must always match.
struct alignas(8) Record {
    std::uint32_t index;
    std::uint32_t check;
};

TEST(RingBufferThreads, AConsumerSeesEveryPublishedElementWhole)
{
    constexpr std::uint32_t total = 200000;
    ring_buffer<Record> ring(64);
    std::atomic<std::size_t> consumed{0};

    std::thread producer([&] {
        for (std::uint32_t k = 0; k < total; ++k) {
            // Never lap the consumer: a queue writes only into consumed slots.
            while (ring.written() - consumed.load(std::memory_order_acquire) >= ring.size()) std::this_thread::yield();
            ring.publish({k, ~k});
        }
    });

    std::uint32_t next = 0;
    bool inOrder = true;
    while (next < total) {
        if (ring.written() == next) {
            std::this_thread::yield();
            continue;
        }
        const Record r = ring.at(next);
        inOrder = inOrder && r.index == next && r.check == ~next;
        consumed.store(++next, std::memory_order_release);
    }
    producer.join();
    EXPECT_TRUE(inOrder);
}

TEST(RingBufferThreads, AnObserverReadsAHistoryThatTheWriterKeepsLappingWithoutATornRecord)
{
    // The plots' way of reading: no lock, no pacing, slots rewritten while they are read.
    constexpr std::uint32_t total = 300000;
    ring_buffer<Record> ring(16);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint32_t k = 0; k < total; ++k) ring.publish({k, ~k});
        done.store(true);
    });
    std::size_t torn = 0, reads = 0;
    std::vector<Record> copy;
    while (!done.load()) {
        const std::size_t seen = ring.snapshot(copy);
        for (std::size_t i = 0; i < std::min(seen, ring.size()); ++i) torn += copy[i].check != ~copy[i].index;
        if (seen > 0) {
            const Record newest = ring.load(seen - 1);
            torn += newest.check != ~newest.index;
            // The count is published after its slot: the newest counted record is at least it.
            torn += newest.index + 1 < seen;
        }
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0u) << "in " << reads << " reads";
}

}  // namespace
}  // namespace tavrin
