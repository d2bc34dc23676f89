/*
 * Makes seeded noise for each channel and checks a rendering against it. checkIdentity first finds
 * the delay of channel 0 with findLatency. It then compares each shared channel in full at that
 * delay, counts extra outputs that are exactly silent, and measures input and output levels with
 * rmsDb.
 */
#include "tools/harness/IdentitySignal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace tavrin::harness {

namespace {

// Exact equality up to float rounding in a copy: the chain may scale by 1 or pass views.
constexpr float sameSampleTolerance = 1e-6f;

// Largest absolute sample difference; the result is 0 when frames is 0 or less.
float largestDifference(const float* a, const float* b, int frames)
{
    float largest = 0.0f;
    for (int f = 0; f < frames; ++f) largest = std::max(largest, std::abs(a[f] - b[f]));
    return largest;
}

// Mean square over `channels` channels, from frame `start` to the end, in dB of RMS. Noise of
// amplitude 0.5 has a mean square of 0.25 / 3, about -10.8 dB. Empty or all-zero input gives -200.
double rmsDb(const juce::AudioBuffer<float>& buffer, int channels, int start)
{
    double sum = 0.0;
    std::size_t count = 0;
    for (int c = 0; c < channels; ++c) {
        const float* data = buffer.getReadPointer(c);
        for (int f = start; f < buffer.getNumSamples(); ++f) sum += static_cast<double>(data[f]) * data[f];
        count += static_cast<std::size_t>(std::max(buffer.getNumSamples() - start, 0));
    }
    if (count == 0 || sum <= 0.0) return -200.0;
    return 10.0 * std::log10(sum / static_cast<double>(count));
}

int findLatency(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int maxLatency)
{
    const int frames = std::min(input.getNumSamples(), output.getNumSamples());
    // The smallest matching lag wins. Each try compares at most 4096 samples of channel 0, and
    // fewer near the end: 1000 frames at lag 10 compare 990.
    for (int lag = 0; lag <= maxLatency && lag < frames; ++lag) {
        const int window = std::min(frames - lag, 4096);
        if (largestDifference(output.getReadPointer(0, lag), input.getReadPointer(0), window) <= sameSampleTolerance)
            return lag;
    }
    return -1;
}

}  // namespace

juce::AudioBuffer<float> identitySignal(int channels, int frames, float amplitude)
{
    juce::AudioBuffer<float> signal(channels, frames);
    for (int c = 0; c < channels; ++c) {
        // The seed is a fixed base plus the channel index, so channels differ from each other and
        // every call yields the same signal.
        std::mt19937 random(0x6f726269u + static_cast<std::uint32_t>(c));
        std::uniform_real_distribution<float> noise(-amplitude, amplitude);
        float* data = signal.getWritePointer(c);
        for (int f = 0; f < frames; ++f) data[f] = noise(random);
    }
    return signal;
}

IdentityReport checkIdentity(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int maxLatency)
{
    IdentityReport report;
    report.channels = std::min(input.getNumChannels(), output.getNumChannels());
    report.extraOutputs = std::max(output.getNumChannels() - input.getNumChannels(), 0);
    report.inputRmsDb = rmsDb(input, input.getNumChannels(), 0);
    if (report.channels == 0) return report;

    report.latency = findLatency(input, output, maxLatency);
    // A latency of -1 reads from frame 0 here, but `same` below is then false for every channel.
    const int lag = std::max(report.latency, 0);
    const int frames = std::min(input.getNumSamples(), output.getNumSamples()) - lag;
    report.outputRmsDb = rmsDb(output, report.channels, lag);

    for (int k = 0; k < report.channels; ++k) {
        // Unlike the lag search, this compares the whole overlap after the lag.
        const bool same = report.latency >= 0 && frames > 0 &&
                          largestDifference(output.getReadPointer(k, lag), input.getReadPointer(k), frames) <= sameSampleTolerance;
        if (same)
            ++report.inOrder;
        else
            report.misplaced.push_back(k);
    }
    for (int k = report.channels; k < output.getNumChannels(); ++k)
        if (output.getMagnitude(k, 0, output.getNumSamples()) == 0.0f) ++report.silentExtraOutputs;
    return report;
}

}  // namespace tavrin::harness
