#pragma once
// Quantiles of a sliding window of the most recent values, updated after every new value.
// The window is a ring of W slots (`writer`, counting the values ever added) with a consumer's
// view over it (`reader`, counting the values ever removed); the window is the values numbered
// from the reader count up to the writer count.
//
// Window rule: while the window is not full, every second addition also removes the oldest
// value, so after k additions it holds ceil(k / 2) values and it is full after 2W - 1
// additions; from then on every addition replaces the oldest value. The slow start keeps the
// early quantiles from resting on the first few values only.
//
// Cost of `add`: one insertion into and at most one removal from the sorted array of W + 1
// values (inserted before the oldest leaves), O(1) re-ranking; no allocation after `setWindow`.
//
// Threads: one writer thread calls add, quantile and clear (the host's audio thread in the
// buffer tracker). The window's slots and counts are atomic so that the plots can read the
// window from the message thread without a lock ([any thread] windowValue, counts).

#include "graph/Quantile.h"
#include "graph/RingView.h"
#include "graph/ring_buffer.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace tavrin {

template <typename T>
class OnlineQuantile : public Quantile<T, double> {
public:
    OnlineQuantile() = default;
    OnlineQuantile(const OnlineQuantile&) = delete;
    OnlineQuantile& operator=(const OnlineQuantile&) = delete;

    // [set-up] Window capacity W (allocates): drops the oldest values beyond W, then re-sizes
    // the ring (new slots 0) and the sorted array (W + 1), keeping both counts.
    void setWindow(std::size_t capacity);

    // [writer thread] Adds one value (see the window rule). A NaN has no rank and is ignored.
    // A window of capacity 0 keeps nothing.
    void add(T v) noexcept;

    // [writer thread] Empties the window: both counts 0, no values.
    void clear() noexcept
    {
        Quantile<T, double>::clear();
        writer.count.store(0, std::memory_order_release);
        reader.count.store(0, std::memory_order_release);
    }

    // [any thread] The window's capacity, its counts and the value numbered k.
    [[nodiscard]] std::size_t window() const noexcept { return writer.size(); }
    [[nodiscard]] std::size_t added() const noexcept { return writer.written(); }
    [[nodiscard]] std::size_t removed() const noexcept { return reader.written(); }
    [[nodiscard]] T windowValue(std::size_t k) const noexcept { return writer.load(k); }

    // W slots; written by the writer thread (publish), read by anyone (load).
    ring_buffer<T> writer;  // count = values ever added
    RingView<T> reader;     // count = values ever removed (the writer thread's consumer view)

private:
    void removeOldest() noexcept
    {
        const std::size_t k = reader.count.load(std::memory_order_relaxed);
        this->erase_(reader.load(k));
        reader.count.store(k + 1, std::memory_order_release);
    }
};

// ---------------------------------------------------------------------------------------------

template <typename T>
void OnlineQuantile<T>::setWindow(std::size_t capacity)
{
    while (writer.written() - reader.written() > capacity) removeOldest();
    // The values still held move to their slots in the new ring (slot = number mod capacity).
    std::vector<T> resized(capacity, T(0));
    for (std::size_t k = reader.written(); k != writer.written(); ++k) resized[k % capacity] = writer.at(k);
    this->reserve(capacity + 1);
    writer.adopt(resized);
    writer.consumeWith(reader);
}

template <typename T>
void OnlineQuantile<T>::add(T v) noexcept
{
    if (writer.size() == 0 || std::isnan(v)) return;
    this->insert(v);
    const std::size_t written = writer.count.load(std::memory_order_relaxed);
    const std::size_t held = written - reader.count.load(std::memory_order_relaxed);
    if (held == writer.size() || written % 2 == 1) removeOldest();
    writer.publish(v);
}

}  // namespace tavrin
