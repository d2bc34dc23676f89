#include "plugin/CallbackTimer.h"

namespace tavrin {

void CallbackTimer::start(int milliseconds)
{
    if (!closed.load()) startTimer(milliseconds);
}

void CallbackTimer::close()
{
    stopTimer();
    const std::lock_guard lock(runMutex);
    closed.store(true);
    stopTimer();  // a body that ran meanwhile may have started it again
}

void CallbackTimer::timerCallback()
{
    const std::lock_guard lock(runMutex);
    if (!closed.load()) body();
}

}  // namespace tavrin
