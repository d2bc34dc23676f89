#pragma once
// The check that keeps a bad sample from doing lasting damage. A NaN or an infinity that
// reaches a recursive filter or a running estimate stays in its state for good (anything times
// NaN is NaN), and a huge finite value decays for seconds; either silences or ruins every later
// output. Filters that keep state across blocks test it once per block with `isSound` and start
// again from silence when it fails: one pass over the state, far less than the block's work.

#include <cmath>
#include <cstddef>
#include <span>

namespace tavrin {

// True when every value is finite and at most `limit` in magnitude (false for any NaN).
template <typename T>
[[nodiscard]] bool isSound(std::span<const T> values, T limit) noexcept
{
    bool sound = true;
    for (const T v : values) sound &= std::abs(v) <= limit;
    return sound;
}

}  // namespace tavrin
