#pragma once
// Element counts from the signed and floating-point quantities the graph carries (block
// lengths and channel counts are ints that may be 0 or unset; durations and rates are
// doubles that may be NaN or infinite), and products of counts that refuse to wrap.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace tavrin {

// A block length or channel count as a count: a value that is not positive counts nothing.
[[nodiscard]] constexpr std::size_t positive(int v) noexcept { return v > 0 ? static_cast<std::size_t>(v) : 0; }

// The whole part of x as a count, at most `limit`; NaN, infinities and values below 1 give 0.
[[nodiscard]] inline std::size_t wholeCount(double x, std::size_t limit) noexcept
{
    if (!std::isfinite(x) || x < 1.0) return 0;
    return static_cast<std::size_t>(std::min(std::trunc(x), static_cast<double>(limit)));
}

// a · b, or std::length_error naming `what` when the product does not fit a size_t (a size
// that large can only come from a wrong parameter, and a wrapped one would size too little).
[[nodiscard]] inline std::size_t checkedProduct(std::size_t a, std::size_t b, const char* what)
{
    std::size_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) throw std::length_error(what);
    return product;
}

}  // namespace tavrin
