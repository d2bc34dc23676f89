#pragma once
// WAV files as a broken or hostile writer makes them, for tests of the readers and the tools:
// every header field can disagree with the samples that follow it.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test {

struct WavBytes {
    std::uint16_t format = 3;  // 3: IEEE float, 1: integer PCM
    std::uint16_t channels = 1;
    std::uint32_t rate = 48000;
    std::uint16_t bits = 32;
    std::optional<std::uint32_t> declaredDataBytes;  // default: the size of `samples`
    std::vector<float> samples;                       // interleaved, stored as 32-bit floats

    // `frames` frames of `channels` channels, every sample `value`.
    static WavBytes constant(std::uint16_t channels, std::size_t frames, float value)
    {
        WavBytes wav;
        wav.channels = channels;
        wav.samples.assign(frames * channels, value);
        return wav;
    }

    void write(const std::string& path) const
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const auto put = [&](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(v >> (8 * i)));
        };
        const auto dataBytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
        const std::uint32_t frameBytes = std::uint32_t{channels} * (bits / 8u);
        out << "RIFF";
        put(36 + dataBytes, 4);
        out << "WAVEfmt ";
        put(16, 4);
        put(format, 2);
        put(channels, 2);
        put(rate, 4);
        put(rate * frameBytes, 4);
        put(frameBytes, 2);
        put(bits, 2);
        out << "data";
        put(declaredDataBytes.value_or(dataBytes), 4);
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(dataBytes));
    }
};

}  // namespace tavrin::test
