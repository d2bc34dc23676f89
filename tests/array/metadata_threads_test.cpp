#include "array/metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Array processors of several chains look their product up from different threads; the
// lookup must be a pure read (ThreadSanitizer reports the insertion of the subscript).
TEST(ProductRecordThreads, ConcurrentLookupsOfKnownAndUnknownIdsLeaveTheMapUntouched)
{
    std::atomic<int> capsules{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&capsules, t] {
            for (int i = 0; i < 2000; ++i) {
                capsules += tavrin::productRecord(2).capsuleCount;
                capsules += tavrin::productRecord(100 + t).capsuleCount;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(capsules.load(), 4 * 2000 * 84);
    EXPECT_EQ(tavrin::productInfo.size(), 1u);
}

}  // namespace
