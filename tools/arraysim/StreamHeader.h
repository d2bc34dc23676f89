#pragma once
// The header the array carries in its samples: bit i of 16-bit word w in the least
// significant bit of channel 16 w + i (channels 0..79) of every frame. Samples of full scale
// +-1 sit on a grid of `step` (2^-23 for 24-bit samples; 2^-15 for 16-bit-like ones). Word 0: marker (2); word 1: temperature in 1/256 degC, two's complement;
// words 2..4: not interpreted.

#include <array>
#include <cstdint>
#include <vector>

namespace arraysim {

inline constexpr int headerWords = 5;
inline constexpr int headerChannels = 80;
inline constexpr double lsbMultiplier = 8388608.0;  // 2^23
inline constexpr double step24Bit = 1.0 / lsbMultiplier;

// The five words for a temperature (rounded to 1/256 degC) and a marker.
std::array<std::uint16_t, headerWords> headerWordsFor(double temperatureC, int marker = 2,
                                                      std::array<std::uint16_t, 3> rest = {});

// Quantises every sample of an interleaved block to the grid of `step` (full scale +-1, codes
// clamped to the grid's range) and writes the header bits into channels 0..79 of every frame.
void stampHeader(std::vector<float>& interleaved, int channels, const std::array<std::uint16_t, headerWords>& words,
                 double step = step24Bit);

}  // namespace arraysim
