/*
 * Answers each selection question from plain values with no stored state: whether the input is a
 * device, which chain kind to build, how long a block the graph is prepared for, and which order a
 * new processor starts with.
 */
#include "plugin/Selection.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

bool useHardwareInput(std::string_view input) noexcept
{
    return input != inputDaw && input != inputNone && input != inputDawAmbisonic;
}

ChainKind chooseChain(std::string_view input, int order, double sampleRate, int blockSize) noexcept
{
    if (input == inputDaw) return order == orderRaw ? ChainKind::pluginRawInputRaw : ChainKind::pluginRawInputZuro2;
    if (!useHardwareInput(input)) return ChainKind::none;
    if (order == orderRaw) return ChainKind::hardwareInputRaw;
    // The duration is rounded to float before the 4 ms test. For example, 128 frames at 48000 Hz
    // is about 2.67 ms and takes ZuroPre2, while 256 frames is about 5.33 ms and takes Zuro2.
    const auto blockSeconds = static_cast<float>(static_cast<double>(blockSize) / sampleRate);
    // NaN (0 / 0) compares false, so it takes the short-block chain.
    return static_cast<double>(blockSeconds) >= 0.004 ? ChainKind::hardwareInputZuro2 : ChainKind::hardwareInputZuroPre2;
}

int graphBlockFrames(ChainKind kind, int hostBlockFrames) noexcept
{
    const bool hostFed = kind == ChainKind::pluginRawInputRaw || kind == ChainKind::pluginRawInputZuro2;
    return hostFed ? std::min(hostBlockFrames, hostFedPieceFrames) : hostBlockFrames;
}

int startupOrder(int totalOutputs) noexcept
{
    if (totalOutputs == 84) return orderRaw;
    // Negative counts count as 0. For example, 89 outputs gives a root of 9, capped at 6, so order
    // 5; 16 outputs gives order 3; 2 outputs gives a root of 1, raised to 2, so order 1.
    const auto root = static_cast<int>(std::floor(std::sqrt(static_cast<double>(std::max(totalOutputs, 0)))));
    return std::max(std::min(root, 6), 2) - 1;
}

}  // namespace tavrin
