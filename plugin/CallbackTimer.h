#pragma once
// A message-thread timer that can be closed from any thread: `close` stops it and waits for a
// callback in progress to finish, so the owner may be destroyed on a host thread (as under LV2)
// while the message thread runs its callbacks. After `close` the body never runs again.
//
// Threads: start, stop, isRunning, close [any thread]; the body [message thread].

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace tavrin {

class CallbackTimer final : private juce::Timer {
public:
    explicit CallbackTimer(std::function<void()> body) : body(std::move(body)) {}
    ~CallbackTimer() override { close(); }
    CallbackTimer(const CallbackTimer&) = delete;
    CallbackTimer& operator=(const CallbackTimer&) = delete;

    // Starts the timer, or restarts its countdown when it runs. Nothing after `close`.
    void start(int milliseconds);
    void stop() { stopTimer(); }
    [[nodiscard]] bool isRunning() const { return isTimerRunning(); }
    // Stops the timer and waits out a running callback. Must not be called from the body.
    void close();

private:
    void timerCallback() override;

    const std::function<void()> body;
    std::mutex runMutex;  // held by a running body (start and stop never take it)
    std::atomic<bool> closed{false};  // set under runMutex
};

}  // namespace tavrin
