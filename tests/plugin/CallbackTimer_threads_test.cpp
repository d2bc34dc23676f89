// The processor's timers live on the message thread while the processor may be destroyed on a
// host thread: closing a timer must wait out a callback in progress and end the callbacks.

#include "plugin/CallbackTimer.h"
#include "tools/harness/MessageThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrin::test {
namespace {

bool waitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(CallbackTimerThreads, ClosingFromAnotherThreadWaitsOutARunningCallbackAndEndsTheCallbacks)
{
    const harness::MessageThread messages;
    std::atomic<bool> inside{false};
    std::atomic<int> runs{0};
    CallbackTimer* self = nullptr;
    CallbackTimer timer([&] {
        inside.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A body may restart its own timer (a rebuild from device supervision does).
        self->start(1);
        runs.fetch_add(1);
        inside.store(false);
    });
    self = &timer;
    timer.start(1);
    ASSERT_TRUE(waitFor([&] { return runs.load() >= 2 && inside.load(); }));

    timer.close();
    EXPECT_FALSE(inside.load());
    const int closedAfter = runs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs.load(), closedAfter);
    EXPECT_FALSE(timer.isRunning());
    timer.start(1);
    EXPECT_FALSE(timer.isRunning());
}

}  // namespace
}  // namespace tavrin::test
