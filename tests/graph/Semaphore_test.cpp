// The POSIX-backed semaphore's set-up.

#include "graph/Semaphore.h"

#include <gtest/gtest.h>

#include <climits>
#include <system_error>

namespace tavrin {
namespace {

TEST(Semaphore, AnInitialCountTheSystemRefusesThrowsInsteadOfLeavingItUnusable)
{
    // One above SEM_VALUE_MAX is a count the POSIX semaphore call rejects, and the constructor
    // reports this as std::system_error.
    EXPECT_THROW(Semaphore(static_cast<unsigned>(SEM_VALUE_MAX) + 1u), std::system_error);
}

TEST(Semaphore, StartsWithItsInitialPermits)
{
    // Two permits allow two try_acquire calls before one fails, and each release gives one permit
    // back.
    Semaphore semaphore(2);
    EXPECT_TRUE(semaphore.try_acquire());
    EXPECT_TRUE(semaphore.try_acquire());
    EXPECT_FALSE(semaphore.try_acquire());
    semaphore.release();
    EXPECT_TRUE(semaphore.try_acquire());
}

}  // namespace
}  // namespace tavrin
