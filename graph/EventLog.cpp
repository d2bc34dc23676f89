#include "graph/EventLog.h"

namespace tavrin {

EventLog::EventLog(std::size_t capacity) : ring(capacity) {}

std::int64_t EventLog::nowNanoseconds() noexcept
{
    const auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
}

void EventLog::write(const event& record) noexcept
{
    if (ring.size() == 0) return;
    const std::uint64_t k = ring.claim();
    Slot& s = ring.at(k);
    // Seqlock writer without fences: take the slot by turning its sequence odd, then store each
    // field with release (a reader that sees a new field therefore also sees the odd
    // sequence), then the even sequence. A slot that another writer still fills (it lapped the
    // ring meanwhile) or that already holds a newer record is left alone: the record is lost,
    // but no slot ever mixes two records.
    std::uint64_t current = s.sequence.load(std::memory_order_relaxed);
    do {
        if (current % 2 != 0 || current > 2 * k) return;
    } while (!s.sequence.compare_exchange_weak(current, 2 * k + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
    s.time.store(record.time, std::memory_order_release);
    s.thread.store(record.thread, std::memory_order_release);
    s.lane.store(record.lane, std::memory_order_release);
    s.kind.store(record.kind, std::memory_order_release);
    s.sequence.store(2 * k + 2, std::memory_order_release);
}

void EventLog::write(std::int32_t kind, std::int32_t thread) noexcept
{
    write(event{nowNanoseconds(), thread, thread, kind});
}

bool EventLog::tryRead(const Slot& s, event& out) const noexcept
{
    const std::uint64_t before = s.sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) return false;
    out.time = s.time.load(std::memory_order_acquire);
    out.thread = s.thread.load(std::memory_order_acquire);
    out.lane = s.lane.load(std::memory_order_acquire);
    out.kind = s.kind.load(std::memory_order_acquire);
    return s.sequence.load(std::memory_order_relaxed) == before;
}

EventLog::event EventLog::slot(std::size_t index) const noexcept
{
    // A few retries ride out a writer that is just finishing; a slot that keeps changing is
    // reported empty rather than torn.
    constexpr int attempts = 4;
    event record;
    for (int i = 0; i < attempts; ++i)
        if (tryRead(ring.at(index), record)) return record;
    return event{};
}

std::size_t EventLog::snapshot(std::vector<event>& out) const
{
    out.resize(ring.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = slot(i);
    return ring.written();
}

}  // namespace tavrin
