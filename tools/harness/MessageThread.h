#pragma once
// A thread that runs the framework's message loop, the way a plug-in host keeps one running
// beside its audio thread: timers, asynchronous calls and callFunctionOnMessageThread are
// served while the harness's own thread drives the processor.

#include <juce_events/juce_events.h>

#include <atomic>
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
    void run();

    juce::ScopedJuceInitialiser_GUI initialiser;
    juce::WaitableEvent started;
    // Written by the owner, read by the loop (relaxed: it only ends the loop).
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace tavrin::harness
