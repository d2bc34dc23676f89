#pragma once
// Quantiles of a multiset of values that come and go, kept up to date per insertion and
// removal without sorting. The values are held in ascending order in an array of fixed
// capacity; for every requested probability p the rank floor(p * n) (at most n - 1) is kept,
// and since an element's rank is its index, the ranks double as the positions of the
// quantiles. Inserting or erasing shifts the array (a memmove of at most the capacity) and
// re-ranks in O(1) per probability. Nothing allocates after `reserve` and `setProbabilities`.
//
// The quantile of p is the linear interpolation between order statistics placed at positions
// j + 0.5, evaluated at p * n - 0.5 (the two lowest and the two highest extrapolate beyond the
// ends).
//
// Threads: one thread at a time ([any thread], the owner serialises); nothing is shared.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

namespace tavrin {

template <typename T, typename P>
class Quantile {
public:
    Quantile() : probabilities{P(0.5)}, ranks{0} {}

    // [set-up] Replaces the probabilities (each in [0, 1]) and ranks them for the values held.
    void setProbabilities(std::initializer_list<P> list)
    {
        probabilities.assign(list.begin(), list.end());
        ranks.assign(probabilities.size(), 0);
        rerank();
    }

    // [set-up] Room for `capacity` values; values beyond it are not inserted.
    void reserve(std::size_t capacity)
    {
        values.resize(std::max(capacity, held));
    }

    // The value for probabilities[i]; NaN while no value is held.
    [[nodiscard]] T quantile(std::size_t i) const noexcept;

    // Removes one value equal to v (none when v is not held); the ranks follow the new size.
    void erase_(T v) noexcept;

    // Removes every value.
    void clear() noexcept
    {
        held = 0;
        std::fill(ranks.begin(), ranks.end(), 0);
    }

    [[nodiscard]] std::size_t size() const noexcept { return held; }
    [[nodiscard]] std::size_t capacity() const noexcept { return values.size(); }
    [[nodiscard]] std::size_t probabilityCount() const noexcept { return probabilities.size(); }
    [[nodiscard]] P probability(std::size_t i) const noexcept { return probabilities[i]; }
    [[nodiscard]] std::int32_t rank(std::size_t i) const noexcept { return ranks[i]; }
    // The held values in ascending order (the first size() entries of the array).
    [[nodiscard]] const T* sorted() const noexcept { return values.data(); }

protected:
    // Inserts v after any equal values (when there is room); the ranks follow the new size.
    void insert(T v) noexcept;

private:
    void rerank() noexcept;

    std::vector<T> values;  // ascending; entries [0, held) are valid
    std::size_t held = 0;
    std::vector<P> probabilities;
    std::vector<std::int32_t> ranks;  // per probability: floor(p * n), at most n - 1
};

// ---------------------------------------------------------------------------------------------

template <typename T, typename P>
void Quantile<T, P>::rerank() noexcept
{
    const std::size_t n = held;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        if (n == 0) {
            ranks[i] = 0;
            continue;
        }
        auto target = static_cast<std::size_t>(std::floor(double(probabilities[i]) * double(n)));
        if (target >= n) target = n - 1;
        ranks[i] = static_cast<std::int32_t>(target);
    }
}

template <typename T, typename P>
void Quantile<T, P>::insert(T v) noexcept
{
    if (held == values.size()) return;
    const auto first = values.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(held);
    const auto at = std::upper_bound(first, last, v);
    std::move_backward(at, last, last + 1);
    *at = v;
    ++held;
    rerank();
}

template <typename T, typename P>
void Quantile<T, P>::erase_(T v) noexcept
{
    const auto first = values.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(held);
    const auto at = std::lower_bound(first, last, v);
    if (at == last || *at != v) return;
    std::move(at + 1, last, at);
    --held;
    rerank();
}

template <typename T, typename P>
T Quantile<T, P>::quantile(std::size_t i) const noexcept
{
    const std::size_t n = held;
    if (n == 0) return std::numeric_limits<T>::quiet_NaN();
    const auto r = static_cast<std::size_t>(ranks[i]);
    const T f = T(double(probabilities[i]) * double(n)) - T(r);
    const T* x = values.data();
    if ((f - T(0.5) < T(0) && r > 0) || r == n - 1) {
        const T below = r > 0 ? x[r - 1] : x[r];
        return below + (x[r] - below) * (f + T(0.5));
    }
    return x[r] + (x[r + 1] - x[r]) * (f - T(0.5));
}

}  // namespace tavrin
