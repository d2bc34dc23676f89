#pragma once
// A multichannel test signal whose channels can be told apart sample by sample, and the check
// that a rendering carries every channel in order: independent noise per channel, so a
// channel that arrives in the wrong place, late, scaled or mixed is found, not only a wrong
// level.

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace tavrin::harness {

// `channels` channels of uniform noise in [-amplitude, amplitude], each from its own seed.
[[nodiscard]] juce::AudioBuffer<float> identitySignal(int channels, int frames, float amplitude = 0.5f);

struct IdentityReport {
    int channels = 0;             // input channels checked
    int inOrder = 0;              // outputs k that carry exactly input k, delayed by `latency`
    std::vector<int> misplaced;   // the other outputs among the first `channels`
    int latency = -1;             // measured delay in samples; -1 when channel 0 was not found
    int extraOutputs = 0;         // outputs beyond the input channels
    int silentExtraOutputs = 0;   // of which silent
    double inputRmsDb = -200.0;   // dBFS over all input channels
    double outputRmsDb = -200.0;  // dBFS over the first `channels` outputs, from `latency` on

    [[nodiscard]] bool passed() const noexcept
    {
        return latency >= 0 && inOrder == channels && silentExtraOutputs == extraOutputs;
    }
};

// Compares `output` with `input`, searching the delay of channel 0 up to `maxLatency`.
[[nodiscard]] IdentityReport checkIdentity(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output,
                                           int maxLatency);

}  // namespace tavrin::harness
