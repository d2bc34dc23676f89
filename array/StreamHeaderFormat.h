#pragma once
// The header the array carries inside its samples: five 16-bit words, bit i of word w in the
// least significant bit of channel c = 16·w + i of every frame (channels 0..79; channels from 80
// on carry none). Word 0 is a marker, word 1 the temperature in 1/256 °C (signed), words 2..4
// are carried without meaning to us.
//
// A bit is read from a sample x with the multiplier k (codes per unit of sample value, 2^23 for
// 24-bit samples of full scale ±1): code = floor(x·k + 0.5) in double precision, the bit is the
// code's lowest bit in two's complement (code −3 carries 1). Codes that a double cannot hold
// exactly (beyond ±2^53), infinities and NaN carry 0: no integer conversion can overflow.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin {

inline constexpr int headerWordCount = 5;
inline constexpr int headerBitsPerWord = 16;
inline constexpr std::size_t headerChannels = 80;
inline constexpr double temperatureStepCelsius = 0.00390625;  // 1/256 °C per count of word 1

// [any thread] The header bit of one sample.
[[nodiscard]] inline std::uint32_t headerBit(float x, double multiplier) noexcept
{
    constexpr double exactLimit = 9007199254740992.0;  // 2^53
    const double code = std::floor(static_cast<double>(x) * multiplier + 0.5);
    if (!(std::abs(code) < exactLimit)) return 0;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(code) & 1);
}

// [any thread] Word w read from the carriers of one frame; bits whose channel is not below
// `channels` (or beyond the carriers given) are 0.
[[nodiscard]] inline std::uint16_t readHeaderWord(std::span<const float> carriers, std::size_t channels, int word,
                                                  double multiplier) noexcept
{
    const std::size_t first = static_cast<std::size_t>(word) * headerBitsPerWord;
    const std::size_t end = std::min({first + headerBitsPerWord, channels, carriers.size()});
    std::uint32_t value = 0;
    for (std::size_t c = first; c < end; ++c) value |= headerBit(carriers[c], multiplier) << (c - first);
    return static_cast<std::uint16_t>(value);
}

// Word 1 as degrees Celsius: a signed count of 1/256 °C (−128 to 127.996 °C); exact in single
// precision, which is where it is computed.
[[nodiscard]] inline double temperatureFromWord(std::uint16_t word) noexcept
{
    return static_cast<double>(static_cast<float>(static_cast<std::int16_t>(word)) *
                               static_cast<float>(temperatureStepCelsius));
}

}  // namespace tavrin
