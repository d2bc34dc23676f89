#pragma once
// The simulator's counter signal, for bit-exact transport checks: every sample is an exact code
// on the sample grid, so whatever carries it must deliver the very same floats. Channel 80 (the
// first channel without a header bit) counts frames, modulo the grid's positive range, so a
// receiver finds its place in the stream; the other channels carry a hash of frame and channel.
// The header bits sit in the least significant bits of channels 0 to 79, as the array puts them.

#include <array>
#include <cmath>
#include <cstdint>

namespace tavrin::jacksim {

inline constexpr int counterChannel = 80;

// Codes of the grid of `step` that the counter channel counts through: half the grid's range,
// so that every code is exact in a float (2^22 on the 24-bit grid).
[[nodiscard]] inline std::int64_t counterModulus(double step) noexcept
{
    return static_cast<std::int64_t>(std::llround(0.5 / step));
}

// The grid code of frame `frame`, channel `channel`, before the header bit is stamped.
[[nodiscard]] inline std::int64_t counterCode(std::int64_t frame, int channel, double step) noexcept
{
    const std::int64_t modulus = counterModulus(step);
    if (channel == counterChannel) return frame % modulus;
    const auto hash = static_cast<std::uint64_t>(frame) * 2654435761u + static_cast<std::uint64_t>(channel) * 40503u;
    return static_cast<std::int64_t>(hash % static_cast<std::uint64_t>(2 * modulus)) - modulus;
}

// The sample the array sends for that frame and channel: the code with the header bit of the
// channel (channels 0..79: bit c % 16 of word c / 16) in its least significant bit.
[[nodiscard]] inline float counterSample(std::int64_t frame, int channel, const std::array<std::uint16_t, 5>& words,
                                         double step) noexcept
{
    std::int64_t code = counterCode(frame, channel, step);
    if (channel < 80) {
        const int bit = (words[static_cast<std::size_t>(channel / 16)] >> (channel % 16)) & 1;
        code = (code & ~std::int64_t{1}) | bit;
    }
    return static_cast<float>(static_cast<double>(code) * step);
}

}  // namespace tavrin::jacksim
