#pragma once
// The vocabulary of the user's selection, shared by the processor, the editor, the state chunk
// and chain building, and the decisions that depend only on it: which chain a selection and a
// stream format need, and which order and input a new processor starts with.

#include <string>
#include <string_view>

namespace tavrin {

inline constexpr std::string_view inputDaw = "DAW";
inline constexpr std::string_view inputNone = "none";
// No part of the system produces it; it is treated like "none".
inline constexpr std::string_view inputDawAmbisonic = "DAW ambisonic";
inline constexpr int orderRaw = -1;

// True for a device name: any input but "DAW", "none" and "DAW ambisonic" (exact comparison).
[[nodiscard]] bool useHardwareInput(std::string_view input) noexcept;

enum class ChainKind {
    none,               // no chain: the output is silent
    pluginRawInputRaw,  // capsules from the host, passed on raw
    pluginRawInputZuro2,
    hardwareInputRaw,   // capsules from the array's own interface, passed on raw
    hardwareInputZuro2,
    hardwareInputZuroPre2,  // device chain for host blocks shorter than 4 ms
};

// The chain for a selection and the host's stream format. A host block of 4 ms or more (the
// duration rounded to single precision) takes the plain device chain; shorter blocks, and a
// format without a duration (rate or block size 0), take the one that re-cuts ahead.
[[nodiscard]] ChainKind chooseChain(std::string_view input, int order, double sampleRate, int blockSize) noexcept;

// The longest piece of a host block that a host-fed chain is prepared for and is fed at once.
// A longer host block goes through in pieces (the bridge cuts each block to the prepared
// length), so the chain's per-block buffers stay those of this length however long the host's
// blocks may be. Device chains serve one request per host period from their clock tracker and
// are prepared for the whole host block.
inline constexpr int hostFedPieceFrames = 4096;

// The block length the graph is prepared with for a chain and the host's largest block:
// host-fed chains take at most hostFedPieceFrames, every other chain the host's block.
[[nodiscard]] int graphBlockFrames(ChainKind kind, int hostBlockFrames) noexcept;

// The order a new processor starts with for its output count: raw for 84 outputs, else the
// largest order whose (order + 1)^2 channels fit, between 1 and 5.
[[nodiscard]] int startupOrder(int totalOutputs) noexcept;

}  // namespace tavrin
