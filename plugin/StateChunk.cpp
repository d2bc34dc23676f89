/*
 * Writes the selection through a JUCE stream, then reads it back from raw little-endian bytes at
 * fixed offsets. Marker, order range, gain range, a bounded terminator and strict UTF-8 are all
 * checked before any Selection is returned, so a chunk either yields a whole selection or nothing.
 */
#include "plugin/StateChunk.h"

#include <cstring>

namespace tavrin {

void writeStateChunk(juce::MemoryBlock& dest, const Selection& selection)
{
    juce::MemoryOutputStream stream(dest, true);
    stream.writeInt(stateMarker);
    stream.writeInt(selection.order);
    stream.writeFloat(selection.gain);
    stream.writeString(juce::String::fromUTF8(selection.input.data(), static_cast<int>(selection.input.size())));
}

namespace {

std::int32_t readInt32At(const std::uint8_t* bytes)
{
    return static_cast<std::int32_t>(juce::ByteOrder::littleEndianInt(bytes));
}

float readFloatAt(const std::uint8_t* bytes)
{
    const auto bits = juce::ByteOrder::littleEndianInt(bytes);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(const unsigned char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length;) {
        const unsigned lead = text[i];
        std::size_t extra = 0;
        std::uint32_t lowest = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) extra = 1, lowest = 0x80, code = lead & 0x1F;
        else if ((lead & 0xF0) == 0xE0) extra = 2, lowest = 0x800, code = lead & 0x0F;
        else if ((lead & 0xF8) == 0xF0) extra = 3, lowest = 0x10000, code = lead & 0x07;
        else return false;
        // The remaining bytes, lead included, must exceed `extra`. For example, a three-byte lead
        // 0xE2 with only one byte after it gives 2 <= 2 and is refused.
        if (length - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((text[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (text[i + k] & 0x3F);
        }
        // An overlong form decodes below `lowest`. For example, C0 80 decodes to 0, which is under
        // 0x80, so it is refused.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::optional<Selection> readStateChunk(const void* data, int sizeInBytes)
{
    constexpr int headerBytes = 12;
    if (data == nullptr || sizeInBytes < headerBytes + 1) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (readInt32At(bytes) != stateMarker) return std::nullopt;

    Selection selection;
    selection.order = readInt32At(bytes + 4);
    selection.gain = readFloatAt(bytes + 8);
    if (!isValidOrder(selection.order) || !isValidGain(selection.gain)) return std::nullopt;

    const auto* name = reinterpret_cast<const char*>(bytes + headerBytes);
    const auto available = static_cast<std::size_t>(sizeInBytes - headerBytes);
    // The search stops at 1025 bytes. A 1024-byte name has its 0 at index 1024 and is found, but a
    // longer name has none in range and is refused.
    const auto* terminator = static_cast<const char*>(std::memchr(name, 0, std::min(available, maxInputNameBytes + 1)));
    if (terminator == nullptr) return std::nullopt;
    const auto length = static_cast<std::size_t>(terminator - name);
    if (!isUtf8(bytes + headerBytes, length)) return std::nullopt;
    selection.input.assign(name, length);
    return selection;
}

}  // namespace tavrin
