// The history ring as a single-producer single-consumer queue across two real threads.

#include "dsp/ring_buffer.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrin {
namespace {

struct Record {
    std::size_t index;
    std::size_t check;
};

TEST(RingBufferThreads, AConsumerSeesEveryPublishedElementWhole)
{
    constexpr std::size_t total = 200000;
    ring_buffer<Record> ring(64);
    std::atomic<std::size_t> consumed{0};

    std::thread producer([&] {
        for (std::size_t k = 0; k < total; ++k) {
            // Never lap the consumer: a queue writes only into consumed slots.
            while (ring.written() - consumed.load(std::memory_order_acquire) >= ring.size()) std::this_thread::yield();
            ring.pushPublished({k, ~k});
        }
    });

    std::size_t next = 0;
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

}  // namespace
}  // namespace tavrin
