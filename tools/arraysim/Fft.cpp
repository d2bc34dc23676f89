/*
 * An iterative in-place radix-2 transform: a bit-reversal permutation, then butterfly passes whose
 * length doubles from 2 up to n. The inverse uses the opposite twiddle sign and divides every
 * result by n.
 */
#include "Fft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace arraysim {

void fft(std::vector<std::complex<double>>& data, bool inverse)
{
    const std::size_t n = data.size();
    // Rejects an empty vector as well as any size that is not a power of two.
    if (n == 0 || (n & (n - 1)) != 0) throw std::invalid_argument("fft size must be a power of two");
    // Keeps j as the bit-reversed index of i by incrementing j from its top bit down: clear the
    // leading ones, then set the first zero. For n = 8, i = 1 gives j = 4 and i = 3 gives j = 6.
    // Swapping only when i < j exchanges each pair once.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    // Each pass merges pairs of length/2 transforms into transforms of length. Twiddle k is
    // exp(∓2πik/length), computed directly with std::polar instead of by repeated multiplication.
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(length);
        for (std::size_t start = 0; start < n; start += length)
            for (std::size_t k = 0; k < length / 2; ++k) {
                const auto w = std::polar(1.0, angle * static_cast<double>(k));
                const auto a = data[start + k];
                const auto b = data[start + k + length / 2] * w;
                data[start + k] = a + b;
                data[start + k + length / 2] = a - b;
            }
    }
    if (inverse)
        for (auto& x : data) x /= static_cast<double>(n);
}

}  // namespace arraysim
