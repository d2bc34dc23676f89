#pragma once
// Start-up of every thread this library creates (the task pool's workers, the ThreadFilter's
// worker): the thread flushes denormals to zero and treats denormal inputs as zero, so that
// decaying signals cannot slow the audio path down, and asks for real-time scheduling, carrying
// on quietly with its inherited scheduling when the system refuses (no privilege, no rtprio
// limit).

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrin {

// [the thread itself] Sets flush-to-zero and denormals-are-zero for the calling thread and asks
// for SCHED_FIFO; returns whether real-time scheduling was granted.
bool enterRealtimeThread() noexcept;

namespace detail {
// Throws the error the pool and the ThreadFilter promise when a thread cannot be created.
[[noreturn]] void throwThreadStartFailure(std::error_code code);
// Consumes one permitted start under a test's failure injection; false means "fail this one".
bool threadStartPermitted() noexcept;
}  // namespace detail

// [any thread] Starts `body` on a new thread that first calls enterRealtimeThread().
// Throws std::system_error with the text "thread constructor failed" when the system cannot
// create the thread.
template <typename Body>
std::thread startRealtimeThread(Body&& body)
{
    if (!detail::threadStartPermitted())
        detail::throwThreadStartFailure(std::make_error_code(std::errc::resource_unavailable_try_again));
    try {
        return std::thread([run = std::forward<Body>(body)]() mutable {
            enterRealtimeThread();
            run();
        });
    } catch (const std::system_error& e) {
        detail::throwThreadStartFailure(e.code());
    }
}

namespace testing {
// Test seam: lets the next `successes` thread starts through, then makes every start fail as
// if the system were out of threads, until stopFailingThreadStarts(). Threads cannot be made
// to fail on demand otherwise, and a half-built pool must be shown to clean up.
void failThreadStartsAfter(int successes) noexcept;
void stopFailingThreadStarts() noexcept;
}  // namespace testing

}  // namespace tavrin
