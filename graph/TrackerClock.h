#pragma once
// The clock that the buffer tracker's host side reads and waits on. Production uses the
// monotonic clock; tests put a clock of their own in its place to drive the host and device
// clocks deterministically (the device side stamps its blocks with times of the same clock).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin {

class TrackerClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~TrackerClock() = default;

    // [audio thread] The current time.
    [[nodiscard]] virtual TimePoint now() const = 0;

    // [audio thread] With `lock` held on the mutex that guards `condition`: releases it and
    // waits until notified or until `deadline` by this clock, then takes it again. May return
    // early (spuriously); the caller re-checks what it waits for.
    virtual std::cv_status waitUntil(std::condition_variable& condition,
                                     std::unique_lock<std::mutex>& lock,
                                     TimePoint deadline) const = 0;
};

// The production clock: std::chrono::steady_clock.
class SteadyTrackerClock final : public TrackerClock {
public:
    [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }

    std::cv_status waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                             TimePoint deadline) const override
    {
        return condition.wait_until(lock, deadline);
    }

    // The one instance the trackers share (it has no state).
    [[nodiscard]] static const SteadyTrackerClock& instance() noexcept
    {
        static const SteadyTrackerClock clock;
        return clock;
    }
};

}  // namespace tavrin
