#pragma once
// The processor's persisted state: the selection (order, linear gain, input name) as the chunk
// the host stores in its project. Little-endian, no padding:
//   offset 0   int32    marker 0x00010002 (bytes 02 00 01 00)
//   offset 4   int32    order: -1 (raw) or 1..5
//   offset 8   float32  gain, linear
//   offset 12  n + 1    input name, UTF-8, then one 0 byte; bytes after it are ignored
//
// Reading validates the whole chunk before anything is applied: a damaged chunk (cut short,
// another marker, an order or gain out of range, a name without terminator, not UTF-8 or
// longer than a device name can be) is refused as a whole, so a host never mutes an instance
// by handing back a truncated project.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

struct Selection {
    int order = 5;
    float gain = 1.0f;
    std::string input = "none";

    friend bool operator==(const Selection&, const Selection&) = default;
};

inline constexpr std::int32_t stateMarker = 0x00010002;
// Longest input name a chunk may carry, in bytes; device names are far shorter.
inline constexpr std::size_t maxInputNameBytes = 1024;

// [any thread] Appends the chunk for `selection` to whatever `dest` already holds.
void writeStateChunk(juce::MemoryBlock& dest, const Selection& selection);

// [any thread] The selection a chunk carries, or nothing when the chunk is damaged.
[[nodiscard]] std::optional<Selection> readStateChunk(const void* data, int sizeInBytes);

// Orders a selection may hold: -1 (raw) and 1 to 5.
[[nodiscard]] constexpr bool isValidOrder(int order) noexcept { return order == -1 || (order >= 1 && order <= 5); }

// The largest gain a selection may hold: +50 dB, the top of the gain slider.
inline constexpr float maxGain = 316.22777f;
// Gains a selection may hold: 0 (silence) up to maxGain; NaN and infinities are not gains.
[[nodiscard]] constexpr bool isValidGain(float gain) noexcept { return gain >= 0.0f && gain <= maxGain; }

}  // namespace tavrin
