#pragma once
// A message-thread timer that can be closed from any thread: `close` stops it and waits for a
// callback in progress to finish, so the owner may be destroyed on a host thread (as under LV2)
// while the message thread runs its callbacks. After `close` the body never runs again.
//
// The framework's timer thread lets go of its list lock just before it calls a timer, so a
// timer stopped and freed on another thread can still be called a moment later. The framework
// timer therefore lives in a ticker of its own, which a close off the message thread hands to
// the message thread to delete: it dies after any call already on its way.
//
// Threads: start, stop, isRunning, close [any thread]; the body [message thread].

#include <functional>
#include <memory>

namespace tavrin {

class CallbackTimer final {
public:
    explicit CallbackTimer(std::function<void()> body);
    ~CallbackTimer();
    CallbackTimer(const CallbackTimer&) = delete;
    CallbackTimer& operator=(const CallbackTimer&) = delete;

    // Starts the timer, or restarts its countdown when it runs. Nothing after `close`.
    void start(int milliseconds);
    void stop();
    [[nodiscard]] bool isRunning() const;
    // Stops the timer and waits out a running callback. Must not be called from the body, nor
    // together with start, stop or isRunning on another thread.
    void close();

private:
    class Ticker;
    std::unique_ptr<Ticker> ticker;  // null once closed
};

}  // namespace tavrin
