#include "tools/harness/Lv2StateChunk.h"

namespace tavrin::harness {
namespace {

// Where the chunk's string literal lies in the preset text: the characters between the quotes
// that follow the property name.
struct Literal {
    int begin = -1;
    int end = -1;
};

Literal findChunkLiteral(const juce::String& text)
{
    const int property = text.indexOf(":StateString>");
    if (property < 0) return {};
    const int open = text.indexOfChar(property, '"');
    if (open < 0) return {};
    const int close = text.indexOfChar(open + 1, '"');
    if (close < 0) return {};
    return {open + 1, close};
}

}  // namespace

std::optional<juce::MemoryBlock> withPluginChunk(const juce::MemoryBlock& preset, const juce::MemoryBlock& chunk)
{
    const auto text = preset.toString();
    const auto literal = findChunkLiteral(text);
    if (literal.begin < 0) return std::nullopt;
    // The framework's base 64 uses only '.', '+', letters and digits: nothing to escape.
    const auto replaced = text.substring(0, literal.begin) + chunk.toBase64Encoding() + text.substring(literal.end);
    juce::MemoryBlock out;
    out.append(replaced.toRawUTF8(), replaced.getNumBytesAsUTF8());
    return out;
}

std::optional<juce::MemoryBlock> pluginChunkOf(const juce::MemoryBlock& preset)
{
    const auto text = preset.toString();
    const auto literal = findChunkLiteral(text);
    if (literal.begin < 0) return std::nullopt;
    juce::MemoryBlock chunk;
    if (!chunk.fromBase64Encoding(text.substring(literal.begin, literal.end))) return std::nullopt;
    return chunk;
}

}  // namespace tavrin::harness
