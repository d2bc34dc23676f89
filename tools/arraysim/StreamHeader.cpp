/*
 * Builds the array's five header words from a temperature and a marker. stampHeader quantises an
 * interleaved block to the sample grid and overwrites the least significant bit of channels 0..79
 * in every frame with the word bits.
 */
#include "StreamHeader.h"

#include <algorithm>
#include <cmath>

namespace arraysim {

std::array<std::uint16_t, headerWords> headerWordsFor(double temperatureC, int marker, std::array<std::uint16_t, 3> rest)
{
    // For example, 31 degC becomes 7936 (0x1F00). -0.5 degC becomes -128, which the cast below
    // stores as 0xFF80.
    const auto temperature = static_cast<std::int16_t>(std::lround(temperatureC * 256.0));
    return {static_cast<std::uint16_t>(marker), static_cast<std::uint16_t>(temperature), rest[0], rest[1], rest[2]};
}

void stampHeader(std::vector<float>& interleaved, int channels, const std::array<std::uint16_t, headerWords>& words,
                 double step)
{
    const auto width = static_cast<std::size_t>(channels);
    const double codesPerUnit = 1.0 / step;
    // top is the code for +1.0, 8388608 at the 24-bit step. Clamping to [-top, top - 1] maps +1.0
    // onto the largest code, as a 24-bit converter does.
    const auto top = static_cast<std::int64_t>(std::llround(codesPerUnit));
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
        const auto c = static_cast<int>(i % width);
        auto code = static_cast<std::int64_t>(std::floor(static_cast<double>(interleaved[i]) * codesPerUnit + 0.5));
        code = std::clamp<std::int64_t>(code, -top, top - 1);
        if (c < headerChannels) {
            // Channel c carries bit c % 16 of word c / 16; for example, channel 17 carries bit 1
            // of the temperature word. Channels from 80 on are only quantised.
            const int bit = (words[static_cast<std::size_t>(c / 16)] >> (c % 16)) & 1;
            // Replacing the bit can move a sample by one step.
            code = (code & ~std::int64_t{1}) | bit;
        }
        interleaved[i] = static_cast<float>(static_cast<double>(code) * step);
    }
}

}  // namespace arraysim
