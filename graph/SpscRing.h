#pragma once
// A bounded single-producer, single-consumer queue of T: a ring_buffer whose count is the
// producer's (elements written) and a consumer's RingView over the same slots (elements
// consumed); the fill is their difference. Unlike a history ring it never overwrites: a write
// that does not fit leaves the queue untouched and says so.
//
// Ordering: the producer stores its elements, then releases its count; the consumer acquires
// that count before reading them. The consumer releases its own count once it is done with
// the elements; the producer acquires it before reusing their slots. So neither side ever
// touches a slot the other still uses. Elements are copied with plain stores: nobody but the
// consumer reads them.

#include "graph/ring_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace tavrin {

template <typename T>
class SpscRing {
public:
    // Up to two contiguous runs of elements (the second when the run wraps past the end).
    struct Runs {
        T* first = nullptr;
        std::size_t firstCount = 0;
        T* second = nullptr;
        std::size_t secondCount = 0;
    };

    SpscRing() = default;
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    // [set-up, neither side active] New capacity, all elements T{}, both counts 0. Allocates.
    void resize(std::size_t capacity)
    {
        produced.resize(capacity);
        produced.consumeWith(consumed);
        reset();
    }
    // [set-up, neither side active] Empties the queue.
    void reset() noexcept
    {
        produced.count.store(0, std::memory_order_relaxed);
        consumed.count.store(0, std::memory_order_relaxed);
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return produced.size(); }

    // [producer] Room left, in elements.
    [[nodiscard]] std::size_t writable() const noexcept
    {
        return capacity() - (produced.count.load(std::memory_order_relaxed) - consumed.written());
    }
    // [producer] Copies `count` elements in and publishes them; false (nothing written) when
    // they do not fit.
    bool write(const T* values, std::size_t count) noexcept
    {
        if (count > writable()) return false;
        const std::size_t start = produced.count.load(std::memory_order_relaxed);
        const Runs runs = runsAt(start, count);
        std::copy_n(values, runs.firstCount, runs.first);
        std::copy_n(values + runs.firstCount, runs.secondCount, runs.second);
        produced.count.store(start + count, std::memory_order_release);
        return true;
    }

    // [consumer] Elements published and not yet consumed.
    [[nodiscard]] std::size_t readable() const noexcept
    {
        return produced.written() - consumed.count.load(std::memory_order_relaxed);
    }
    // [consumer] The next `count` (≤ readable()) elements, in place; they stay valid until
    // consume() hands them back.
    [[nodiscard]] Runs peek(std::size_t count) noexcept
    {
        return runsAt(consumed.count.load(std::memory_order_relaxed), count);
    }
    // [consumer] Hands `count` elements back to the producer.
    void consume(std::size_t count) noexcept
    {
        consumed.count.store(consumed.count.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }
    // [consumer] Drops everything published so far.
    void discardReadable() noexcept { consume(readable()); }

private:
    Runs runsAt(std::size_t position, std::size_t count) noexcept
    {
        Runs runs;
        if (capacity() == 0 || count == 0) return runs;
        const std::size_t offset = position % capacity();
        const std::size_t untilEnd = capacity() - offset;
        runs.first = produced.data() + offset;
        runs.firstCount = std::min(count, untilEnd);
        runs.second = produced.data();
        runs.secondCount = count - runs.firstCount;
        return runs;
    }

    ring_buffer<T> produced;  // slots + elements ever written (producer's count)
    RingView<T> consumed;     // the consumer's view: elements ever consumed
};

}  // namespace tavrin
