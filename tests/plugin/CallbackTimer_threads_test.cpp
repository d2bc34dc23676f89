// The processor's timers live on the message thread while the processor may be destroyed on a
// host thread: closing a timer must wait out a callback in progress and end the callbacks.

#include "plugin/CallbackTimer.h"
#include "tools/harness/MessageThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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


// The framework's timer thread lets go of its lock just before it calls a timer: a timer
// freed on another thread in that instant would still be called. Many short timers freed off
// the message thread while they fire; AddressSanitizer reports a late call on a freed timer.
TEST(CallbackTimerThreads, TimersFreedOffTheMessageThreadWhileTheyFireAreNeverCalledAfterwards)
{
    const harness::MessageThread messages;
    std::atomic<int> runs{0};
    for (int round = 0; round < 300; ++round) {
        std::vector<std::unique_ptr<CallbackTimer>> timers;
        for (int i = 0; i < 8; ++i) {
            timers.push_back(std::make_unique<CallbackTimer>([&runs] { runs.fetch_add(1); }));
            timers.back()->start(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 100 * (round % 10)));
        timers.clear();
    }
    // Asynchronous calls run in order: once this one has run, every retired timer is gone.
    std::atomic<bool> drained{false};
    juce::MessageManager::callAsync([&drained] { drained.store(true); });
    EXPECT_TRUE(waitFor([&] { return drained.load(); }));
    EXPECT_GT(runs.load(), 0);
}

}  // namespace
}  // namespace tavrin::test
