/*
 * Writes multichannel float WAV files by first writing a header with zero sizes, streaming samples
 * after it, and rewriting the header with the final sizes on close. Reading walks the RIFF chunks
 * through FileInput, takes the format from the fmt chunk, checks the declared data against what
 * the input can show it holds, then decodes samples block by block into floats. readWav collects a
 * reader's remaining frames and then insists that all declared frames arrived.
 */
#include "WavFile.h"

#include <algorithm>
#include <array>
#include <cmath>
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
// RIFF header 12 + fmt chunk header 8 + extensible format body 40 + data chunk header 8 = 68 bytes
// before the samples.
constexpr std::size_t headerBytes = 12 + 8 + 40 + 8;

// The header of a float WAV file with `dataBytes` of samples, built field by field.
class Header {
public:
    Header(int channels, double sampleRate, std::uint64_t dataBytes)
    {
        const auto width = static_cast<std::uint32_t>(channels);
        const auto rate = static_cast<std::uint32_t>(sampleRate + 0.5);
        // Caps the data size so that the RIFF size field (60 + data) still fits in 32 bits. Beyond
        // that the header understates the data.
        const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes, 0xffffffffu - headerBytes));
        tag("RIFF");
        // The RIFF size excludes the 8 bytes of the "RIFF" tag and the size field itself.
        put(static_cast<std::uint32_t>(headerBytes - 8) + data, 4);
        tag("WAVE");
        tag("fmt ");
        put(40, 4);
        put(formatExtensible, 2);
        put(width, 2);
        put(rate, 4);
        // Byte rate. For example, 48000 Hz × 84 channels × 4 bytes = 16,128,000.
        put(rate * width * 4, 4);
        put(width * 4, 2);
        put(32, 2);
        put(22, 2);  // extension size
        put(32, 2);  // valid bits
        put(0, 4);   // no speaker positions: the channels are capsules or ambisonic components
        // The subtype begins with the float format tag, followed by the 14 fixed bytes.
        put(formatFloat, 2);
        for (const auto b : floatSubtypeTail) bytes[at++] = b;
        tag("data");
        put(data, 4);
    }
    [[nodiscard]] const char* data() const { return reinterpret_cast<const char*>(bytes.data()); }
    [[nodiscard]] static constexpr std::streamsize size() { return headerBytes; }

private:
    // Little-endian, low byte first; put(40, 4) writes 28 00 00 00. The calls in the constructor
    // must add up to exactly headerBytes.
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

// p[3] is widened before the 24-bit shift, because an int shift of a byte of 0x80 or more would
// overflow.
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
    // Integer PCM is scaled so that full scale is ±1, as in the float files.
    case 16: code = static_cast<std::int16_t>(get16(p)); return static_cast<float>(code / 32768.0);
    case 24:
        // The three bytes go into the top of a 32-bit word, and the signed shift right
        // sign-extends them. For example, 00 00 80 gives -8388608, which is -1.0.
        code = static_cast<std::int32_t>((p[0] << 8) | (p[1] << 16) | (std::uint32_t{p[2]} << 24)) >> 8;
        return static_cast<float>(code / 8388608.0);
    // Only 32-bit PCM reaches here, because startData refuses other widths.
    default: code = static_cast<std::int32_t>(get32(p)); return static_cast<float>(code / 2147483648.0);
    }
}

}  // namespace

WavWriter::WavWriter(const std::string& path, int channelCount, double sampleRate)
    : file(path, std::ios::binary | std::ios::trunc), channels(channelCount), sampleRateHz(sampleRate)
{
    if (!file) throw std::runtime_error("cannot create " + path);
    // The zero-size header reserves the 68 bytes, so samples start at their final offset. close()
    // rewrites it.
    const Header empty(channels, sampleRate, 0);
    file.write(empty.data(), Header::size());
}

WavWriter::~WavWriter()
{
    try {
        // An explicit close() leaves the file closed, so the header is not rewritten a second time
        // here.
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
    // The total for the header that close() writes.
    dataBytes += interleaved.size() * sizeof(float);
}

void WavWriter::close()
{
    const Header full(channels, sampleRateHz, dataBytes);
    // Goes back over the placeholder header once all samples are out.
    file.seekp(0);
    file.write(full.data(), Header::size());
    file.close();
    // The stream's fail state persists, so a failed sample write earlier is reported here as well.
    if (file.fail()) throw std::runtime_error("cannot write the WAV file");
}

namespace {

// Enough frames per read to keep system calls few, however narrow the file.
constexpr std::size_t blockBytes = 1 << 16;
constexpr std::size_t formatBytesRead = 40;  // up to the extensible format's subtype

bool isChunkId(const std::uint8_t* id)
{
    // A chunk id of printable ASCII. A size that derails the walk usually lands on bytes that fail
    // this test.
    return std::all_of(id, id + 4, [](std::uint8_t c) { return c >= 0x20 && c < 0x7f; });
}

std::string chunkName(const std::uint8_t* id)
{
    // Six characters: the four id bytes between single quotes.
    std::string name(6, '\'');
    std::copy(id, id + 4, name.begin() + 1);
    return name;
}

}  // namespace

WavReader::WavReader(const std::string& path, std::chrono::milliseconds stallLimit) : input(path, stallLimit)
{
    std::array<std::uint8_t, 12> riff{};
    // The RIFF size field is not used; the chunks themselves are walked.
    if (input.read(riff.data(), riff.size()) < riff.size() || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
        std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error(path + " is not a WAV file");
    // The walk ends only at the data chunk or by throwing. A data chunk before any fmt chunk
    // leaves encoding 0, which startData refuses. A later fmt chunk replaces an earlier one. at
    // serves only the error messages.
    for (std::uint64_t at = riff.size();;) {
        std::array<std::uint8_t, 8> chunk{};
        if (input.read(chunk.data(), chunk.size()) < chunk.size()) throw std::runtime_error(path + ": no audio data");
        if (!isChunkId(chunk.data()))
            throw std::runtime_error(path + ": damaged chunk header at byte " + std::to_string(at));
        const std::uint32_t size = get32(chunk.data() + 4);
        if (std::memcmp(chunk.data(), "data", 4) == 0) {
            startData(size);
            return;
        }
        if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
            readFormat(size);
        } else {
            // RIFF chunks are padded to an even size. The sum is done in 64 bits, so a size of
            // 0xFFFFFFFF cannot wrap.
            const std::uint64_t padded = std::uint64_t{size} + (size & 1);
            if (input.skip(padded) < padded)
                throw std::runtime_error(path + ": its " + chunkName(chunk.data()) + " chunk declares " +
                                         std::to_string(size) + " bytes, beyond the end of the file");
        }
        at += 8 + std::uint64_t{size} + (size & 1);
    }
}

void WavReader::readFormat(std::uint32_t chunkBytes)
{
    // Sixteen bytes is the smallest body that holds the fields read below.
    if (chunkBytes < 16) throw std::runtime_error(path() + ": damaged format chunk");
    std::array<std::uint8_t, formatBytesRead> format{};
    const auto taken = std::min<std::size_t>(chunkBytes, format.size());
    // The unread rest of the chunk plus its pad byte.
    const std::uint64_t rest = chunkBytes - taken + (chunkBytes & 1);
    if (input.read(format.data(), taken) < taken || input.skip(rest) < rest)
        throw std::runtime_error(path() + ": the file ends inside its format chunk");
    encoding = get16(format.data());
    channelCount = get16(format.data() + 2);
    rate = get32(format.data() + 4);
    // Offsets 0, 2, 4 and 14 hold the tag, the channels, the rate and the container bits. The byte
    // rate and block align are skipped.
    bits = get16(format.data() + 14);
    // An extensible format names its real tag in the first two subtype bytes at offset 24. A chunk
    // too short to hold them stays 0xfffe and is refused.
    if (encoding == formatExtensible && taken >= 26) encoding = get16(format.data() + 24);
}

void WavReader::startData(std::uint32_t chunkBytes)
{
    const bool readable = (encoding == formatFloat && bits == 32) ||
                          (encoding == formatPcm && (bits == 16 || bits == 24 || bits == 32));
    if (!readable)
        throw std::runtime_error(path() + ": unsupported sample format (format " + std::to_string(encoding) + ", " +
                                 std::to_string(bits) + " bits; 32-bit float or 16/24/32-bit integer PCM)");
    if (channelCount <= 0) throw std::runtime_error(path() + ": no channels");
    frameBytes = static_cast<std::size_t>(channelCount) * static_cast<std::size_t>(bits / 8);
    // Trailing bytes short of a whole frame are ignored. For example, 1000 bytes of 336-byte
    // frames (84 × 4) declare 2 frames.
    declaredFrames = chunkBytes / frameBytes;
    if (declaredFrames == 0) throw std::runtime_error(path() + ": no audio frames");
    // When the input can tell how much remains, a short file is refused here. Otherwise a
    // shortfall only shows through expectComplete.
    if (const auto remaining = input.remainingBytes()) {
        if (*remaining < declaredFrames * frameBytes)
            throw std::runtime_error(path() + ": its header declares " + std::to_string(declaredFrames) +
                                     " frames (" + std::to_string(declaredFrames * frameBytes) +
                                     " bytes), the file holds only " + std::to_string(*remaining / frameBytes) +
                                     " frames (" + std::to_string(*remaining) + " bytes)");
        checked = true;
    }
    // Whole frames filling up to 64 KiB, but at least one frame even when a frame is larger. For
    // example, 336-byte frames give 195 frames, 65520 bytes.
    raw.resize(std::max(blockBytes / frameBytes, std::size_t{1}) * frameBytes);
}

std::size_t WavReader::read(float* interleaved, std::size_t count)
{
    const auto width = static_cast<std::size_t>(channelCount);
    const auto stride = static_cast<std::size_t>(bits / 8);
    std::size_t total = 0;
    while (total < count && done < declaredFrames) {
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>({count - total, raw.size() / frameBytes, declaredFrames - done}));
        const std::size_t bytes = input.read(raw.data(), wanted * frameBytes);
        // A partial frame at the end of a read is dropped.
        const std::size_t frames = bytes / frameBytes;
        for (std::size_t i = 0; i < frames * width; ++i) {
            const float value = sampleAt(raw.data() + i * stride, encoding, bits);
            // Only float files can hold such values.
            if (!std::isfinite(value))
                throw std::runtime_error(path() + ": the sample at frame " + std::to_string(done + i / width) +
                                         ", channel " + std::to_string(i % width) + " is not a finite number");
            interleaved[total * width + i] = value;
        }
        total += frames;
        done += frames;
        // A short read is taken as the end of the data.
        if (frames < wanted) break;  // the data ended (a partial frame at its end is dropped)
    }
    return total;
}

void WavReader::expectComplete() const
{
    if (done < declaredFrames)
        throw std::runtime_error(path() + ": the data ended after " + std::to_string(done) + " of the " +
                                 std::to_string(declaredFrames) + " frames its header declares");
}

WavData readWav(WavReader& reader)
{
    WavData wav{reader.channels(), reader.sampleRate(), {}};
    const auto width = static_cast<std::size_t>(reader.channels());
    // Memory is reserved ahead only when the file has proved it holds the declared frames.
    // Otherwise the vector grows with what actually arrives.
    if (reader.lengthChecked()) wav.interleaved.reserve((reader.frames() - reader.framesRead()) * width);
    // About 64Ki samples per read, not bytes. For example, 84 channels give 780 frames.
    const std::size_t blockFrames = std::max<std::size_t>(65536 / width, 1);
    std::vector<float> block(blockFrames * width);
    for (std::size_t got; (got = reader.read(block.data(), blockFrames)) > 0;)
        wav.interleaved.insert(wav.interleaved.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got * width));
    // Throws when the data stopped before the declared frame count.
    reader.expectComplete();
    return wav;
}

WavData readWav(const std::string& path)
{
    WavReader reader(path);
    return readWav(reader);
}

}  // namespace arraysim
