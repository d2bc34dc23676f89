#include "WavFile.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace arraysim {
namespace {

constexpr std::uint16_t formatPcm = 1;
constexpr std::uint16_t formatFloat = 3;
constexpr std::uint16_t formatExtensible = 0xfffe;
// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT after its first two bytes (the format tag).
constexpr std::array<std::uint8_t, 14> floatSubtypeTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                           0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr std::size_t headerBytes = 12 + 8 + 40 + 8;

// The header of a float WAV file with `dataBytes` of samples, built field by field.
class Header {
public:
    Header(int channels, double sampleRate, std::uint64_t dataBytes)
    {
        const auto width = static_cast<std::uint32_t>(channels);
        const auto rate = static_cast<std::uint32_t>(sampleRate + 0.5);
        const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes, 0xffffffffu - headerBytes));
        tag("RIFF");
        put(static_cast<std::uint32_t>(headerBytes - 8) + data, 4);
        tag("WAVE");
        tag("fmt ");
        put(40, 4);
        put(formatExtensible, 2);
        put(width, 2);
        put(rate, 4);
        put(rate * width * 4, 4);
        put(width * 4, 2);
        put(32, 2);
        put(22, 2);  // extension size
        put(32, 2);  // valid bits
        put(0, 4);   // no speaker positions: the channels are capsules or ambisonic components
        put(formatFloat, 2);
        for (const auto b : floatSubtypeTail) bytes[at++] = b;
        tag("data");
        put(data, 4);
    }
    [[nodiscard]] const char* data() const { return reinterpret_cast<const char*>(bytes.data()); }
    [[nodiscard]] static constexpr std::streamsize size() { return headerBytes; }

private:
    void put(std::uint32_t value, int width)
    {
        for (int i = 0; i < width; ++i) bytes[at++] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    void tag(const char* text)
    {
        for (int i = 0; i < 4; ++i) bytes[at++] = static_cast<std::uint8_t>(text[i]);
    }

    std::array<std::uint8_t, headerBytes> bytes{};
    std::size_t at = 0;
};

std::uint32_t get32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24); }
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

float sampleAt(const std::uint8_t* p, std::uint16_t format, int bits)
{
    if (format == formatFloat) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    std::int32_t code = 0;
    switch (bits) {
    case 16: code = static_cast<std::int16_t>(get16(p)); return static_cast<float>(code / 32768.0);
    case 24:
        code = static_cast<std::int32_t>((p[0] << 8) | (p[1] << 16) | (std::uint32_t{p[2]} << 24)) >> 8;
        return static_cast<float>(code / 8388608.0);
    default: code = static_cast<std::int32_t>(get32(p)); return static_cast<float>(code / 2147483648.0);
    }
}

}  // namespace

WavWriter::WavWriter(const std::string& path, int channelCount, double sampleRate)
    : file(path, std::ios::binary | std::ios::trunc), channels(channelCount), sampleRateHz(sampleRate)
{
    if (!file) throw std::runtime_error("cannot create " + path);
    const Header empty(channels, sampleRate, 0);
    file.write(empty.data(), Header::size());
}

WavWriter::~WavWriter()
{
    try {
        if (file.is_open()) close();
    } catch (...) {
        // A destructor has no one to tell; close() reports to callers that ask.
    }
}

void WavWriter::write(const std::vector<float>& interleaved)
{
    // Little-endian hosts only (the product's platforms): floats go out as they are in memory.
    file.write(reinterpret_cast<const char*>(interleaved.data()),
               static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
    dataBytes += interleaved.size() * sizeof(float);
}

void WavWriter::close()
{
    const Header full(channels, sampleRateHz, dataBytes);
    file.seekp(0);
    file.write(full.data(), Header::size());
    file.close();
    if (file.fail()) throw std::runtime_error("cannot write the WAV file");
}

WavData readWav(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error(path + " is not a WAV file");

    WavData wav;
    std::uint16_t format = 0;
    int bits = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint8_t* chunk = bytes.data() + at;
        const std::size_t size = std::min<std::size_t>(get32(chunk + 4), bytes.size() - at - 8);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            format = get16(chunk + 8);
            wav.channels = get16(chunk + 10);
            wav.sampleRate = get32(chunk + 12);
            bits = get16(chunk + 22);
            if (format == formatExtensible && size >= 26) format = get16(chunk + 32);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            const bool readable = (format == formatFloat && bits == 32) ||
                                  (format == formatPcm && (bits == 16 || bits == 24 || bits == 32));
            if (!readable || wav.channels <= 0) throw std::runtime_error(path + ": unsupported sample format");
            const std::size_t stride = static_cast<std::size_t>(bits / 8);
            const std::size_t count = size / stride / static_cast<std::size_t>(wav.channels) *
                                      static_cast<std::size_t>(wav.channels);
            wav.interleaved.resize(count);
            for (std::size_t i = 0; i < count; ++i) wav.interleaved[i] = sampleAt(chunk + 8 + i * stride, format, bits);
            return wav;
        }
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error(path + ": no audio data");
}

}  // namespace arraysim
