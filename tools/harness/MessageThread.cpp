#include "tools/harness/MessageThread.h"

#include <cstdlib>

namespace juce {
// The framework's Linux message queue step (juce_linux_Messaging.cpp): dispatches one message,
// or returns false at once when none is pending.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace tavrin::harness {

MessageThread::NoUngivenDisplay::NoUngivenDisplay()
{
    // No colon, so no display number: Xlib gives up on the name without opening a socket.
    const char* given = std::getenv("DISPLAY");
    if (given == nullptr || *given == '\0') ::setenv("DISPLAY", "none", 1);
}

MessageThread::MessageThread() : thread([this] { run(); })
{
    started.wait(-1);
}

MessageThread::~MessageThread()
{
    stopping.store(true, std::memory_order_relaxed);
    thread.join();
}

void MessageThread::run()
{
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    started.signal();
    while (!stopping.load(std::memory_order_relaxed))
        if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(1);
}

}  // namespace tavrin::harness
