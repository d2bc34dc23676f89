#pragma once
// Runs the framework's message loop from a test's main thread (the message thread of a
// ScopedJuceInitialiser_GUI): timers, posted calls, repaints.

#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <thread>

namespace juce {
// The Linux message loop's single step (juce_linux_Messaging.cpp).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace tavrin::test {

// Dispatches messages until `done` holds or `timeout` passes; returns `done()`.
inline bool runMessagesUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Dispatches messages for `duration`.
inline void runMessagesFor(std::chrono::milliseconds duration)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    (void) runMessagesUntil([&] { return std::chrono::steady_clock::now() > until; }, duration * 2);
}

}  // namespace tavrin::test
