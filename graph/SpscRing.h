#pragma once
// A single-producer, single-consumer ring of T: the producer's count of elements written and
// the consumer's count of elements consumed, over one fixed storage; the fill is their
// difference. Writes are all-or-nothing: a write that does not fit leaves the ring untouched
// and says so, so nothing unread is ever overwritten. The producer publishes its count after
// the elements are stored (release) and the consumer acquires it before reading, and the other
// way round for the consumer's count, so neither side ever sees a slot the other still uses.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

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
        storage.assign(capacity, T{});
        reset();
    }
    // [set-up, neither side active] Empties the ring.
    void reset() noexcept
    {
        written.store(0, std::memory_order_relaxed);
        consumed.store(0, std::memory_order_relaxed);
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return storage.size(); }

    // [producer] Room left, in elements.
    [[nodiscard]] std::size_t writable() const noexcept
    {
        return capacity() - (written.load(std::memory_order_relaxed) - consumed.load(std::memory_order_acquire));
    }
    // [producer] Copies `count` elements in and publishes them; false (nothing written) when
    // they do not fit.
    bool write(const T* values, std::size_t count) noexcept
    {
        if (count > writable()) return false;
        const std::size_t start = written.load(std::memory_order_relaxed);
        const Runs runs = runsAt(start, count);
        copy(values, runs.first, runs.firstCount);
        copy(values + runs.firstCount, runs.second, runs.secondCount);
        written.store(start + count, std::memory_order_release);
        return true;
    }

    // [consumer] Elements published and not yet consumed.
    [[nodiscard]] std::size_t readable() const noexcept
    {
        return written.load(std::memory_order_acquire) - consumed.load(std::memory_order_relaxed);
    }
    // [consumer] The next `count` (≤ readable()) elements, in place; they stay valid until
    // consume() hands them back.
    [[nodiscard]] Runs peek(std::size_t count) noexcept { return runsAt(consumed.load(std::memory_order_relaxed), count); }
    // [consumer] Hands `count` elements back to the producer.
    void consume(std::size_t count) noexcept
    {
        consumed.store(consumed.load(std::memory_order_relaxed) + count, std::memory_order_release);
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
        runs.first = storage.data() + offset;
        runs.firstCount = count < untilEnd ? count : untilEnd;
        runs.second = storage.data();
        runs.secondCount = count - runs.firstCount;
        return runs;
    }
    static void copy(const T* from, T* to, std::size_t count) noexcept { std::copy_n(from, count, to); }

    std::vector<T> storage;
    // Elements ever written: producer stores (release), consumer loads (acquire).
    std::atomic<std::size_t> written{0};
    // Elements ever consumed: consumer stores (release), producer loads (acquire).
    std::atomic<std::size_t> consumed{0};
};

}  // namespace tavrin
