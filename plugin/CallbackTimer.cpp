#include "plugin/CallbackTimer.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <mutex>

namespace tavrin {

class CallbackTimer::Ticker final : public juce::Timer {
public:
    explicit Ticker(std::function<void()> body) : body(std::move(body)) {}
    ~Ticker() override { stopTimer(); }

    // After this the body never runs again; a body in progress has finished.
    void end()
    {
        stopTimer();
        const std::lock_guard lock(runMutex);
        ended.store(true);
        stopTimer();  // a body that ran meanwhile may have started it again
    }
    [[nodiscard]] bool hasEnded() const noexcept { return ended.load(); }

private:
    void timerCallback() override
    {
        const std::lock_guard lock(runMutex);
        if (!ended.load()) body();
    }

    const std::function<void()> body;
    std::mutex runMutex;  // held by a running body (start and stop never take it)
    std::atomic<bool> ended{false};  // set under runMutex
};

CallbackTimer::CallbackTimer(std::function<void()> body) : ticker(std::make_unique<Ticker>(std::move(body))) {}

CallbackTimer::~CallbackTimer() { close(); }

void CallbackTimer::start(int milliseconds)
{
    if (ticker != nullptr && !ticker->hasEnded()) ticker->startTimer(milliseconds);
}

void CallbackTimer::stop()
{
    if (ticker != nullptr) ticker->stopTimer();
}

bool CallbackTimer::isRunning() const { return ticker != nullptr && ticker->isTimerRunning(); }

void CallbackTimer::close()
{
    if (ticker == nullptr) return;
    ticker->end();
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages == nullptr || messages->isThisTheMessageThread()) {
        ticker.reset();
        return;
    }
    // Deleted on the message thread, after a call the timer thread may already have begun (or
    // with the message, should the loop end before it is delivered).
    std::shared_ptr<Ticker> retired(ticker.release());
    juce::MessageManager::callAsync([retired]() mutable { retired.reset(); });
}

}  // namespace tavrin
