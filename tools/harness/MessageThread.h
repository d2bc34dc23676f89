#pragma once
// A thread that runs the framework's message loop, the way a plug-in host keeps one running
// beside its audio thread: timers, asynchronous calls and callFunctionOnMessageThread are
// served while the harness's own thread drives the processor.

#include <juce_events/juce_events.h>

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

namespace tavrin::harness {

class MessageThread {
public:
    // [any thread] Starts the loop and returns once the thread is the message thread.
    MessageThread();
    // [any thread but the message thread] Stops the loop and joins the thread.
    ~MessageThread();
    MessageThread(const MessageThread&) = delete;
    MessageThread& operator=(const MessageThread&) = delete;

private:
    // The framework's X11 layer opens ":0.0" when DISPLAY is unset or empty, in this program and
    // in every hosted plug-in (whose own message thread does so as it loads). Without a display
    // given, DISPLAY is set to a name Xlib refuses before it connects anywhere, so no display is
    // reached that was not asked for; nothing here draws.
    struct NoUngivenDisplay {
        NoUngivenDisplay();
    };

    void run();

    NoUngivenDisplay display;  // first: before the framework starts
    juce::ScopedJuceInitialiser_GUI initialiser;
    juce::WaitableEvent started;
    // Written by the owner, read by the loop (relaxed: it only ends the loop).
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// [any thread but the message thread] Runs `body` on the message thread and waits for it;
// an exception comes back to the caller. Everything queued before it runs first.
inline void onMessageThread(const std::function<void()>& body)
{
    struct Call {
        const std::function<void()>* body;
        std::exception_ptr error;
    } call{&body, nullptr};
    juce::MessageManager::getInstance()->callFunctionOnMessageThread(
        [](void* context) -> void* {
            auto& c = *static_cast<Call*>(context);
            try {
                (*c.body)();
            } catch (...) {
                c.error = std::current_exception();
            }
            return nullptr;
        },
        &call);
    if (call.error) std::rethrow_exception(call.error);
}

}  // namespace tavrin::harness
