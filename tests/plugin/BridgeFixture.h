#pragma once
// A bridge with plain discrete buses and a probe filter to wire between its stubs: the probe
// records what the bridge pushes and answers with blocks of a chosen shape, on push or pull.

#include "graph/Filter.h"
#include "graph/connect.h"
#include "plugin/Filter_AudioProcessor.h"

#include <optional>
#include <xmmintrin.h>
#include <stdexcept>
#include <vector>

namespace tavrin::test {

class BridgeProcessor : public Filter_AudioProcessor {
public:
    BridgeProcessor(int inputs, int outputs)
        : Filter_AudioProcessor(BusesProperties()
                                    .withInput("in", juce::AudioChannelSet::discreteChannels(inputs), true)
                                    .withOutput("out", juce::AudioChannelSet::discreteChannels(outputs), true))
    {
    }

    // Links `chain` between the stubs (or only to `sink`, for a chain not fed by the host).
    void wire(Filter& chain, bool fedFromHost = true)
    {
        const std::lock_guard lock(graphMutex);
        if (fedFromHost) connect(source, chain);
        connect(chain, sink);
    }
    // As a host wrapper does it.
    void prepare(double sampleRate, int blockSize)
    {
        setRateAndBufferSizeDetails(sampleRate, blockSize);
        prepareToPlay(sampleRate, blockSize);
    }

    using Filter_AudioProcessor::graphMutex;
    using Filter_AudioProcessor::latency;
    using Filter_AudioProcessor::sink;
    using Filter_AudioProcessor::source;

    const juce::String getName() const override { return "bridge"; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

class ProbeFilter : public Filter {
public:
    // Settings, made before preparation.
    std::optional<int> fixedInputChannels;  // the input side insists on this many channels
    int outputChannels = 0;                 // channels of the blocks it sends; 0 = as received
    std::optional<int> outputFrames;        // frames of the blocks it sends; empty = as asked
    bool deliverOnPush = true;              // false: answers pulls only
    std::optional<double> latency = 0.0;    // may change between blocks
    bool throwOnPrepare = false;

    // What it saw.
    std::vector<float> lastInput;  // interleaved, lastInputFrames x lastInputChannels
    std::size_t lastInputFrames = 0;
    std::size_t lastInputChannels = 0;
    std::size_t largestBlock = 0;
    std::vector<double> requests;  // seconds of every pull from downstream
    int releases = 0;
    unsigned fpControlInAudio = 0;  // the SSE control register during the last push

    // A sent sample where no input stands behind it.
    static float marker(std::size_t channel) { return 1000.0f + static_cast<float>(channel); }

    std::optional<double> getLatency() const override { return latency; }

    bool onSetNch(AudioNodeBase* caller) override
    {
        if (caller != &in || !fixedInputChannels) return true;  // the two sides are independent
        if (in.nch == *fixedInputChannels) return true;
        in.nch = *fixedInputChannels;
        in.onSetNch(this);  // tells the upstream side
        return false;
    }

    void prepare(AudioNodeBase* caller) override
    {
        if (throwOnPrepare) throw std::runtime_error("probe refused to prepare");
        const auto frames = static_cast<std::size_t>(std::max(in.n, 1)) * 4;
        const auto channels = static_cast<std::size_t>(std::max({in.nch, out.nch, outputChannels, 1}));
        lastInput.assign(frames * channels, 0.0f);
        produced.assign(frames * channels + static_cast<std::size_t>(outputFrames.value_or(0)) * channels, 0.0f);
        requests.clear();
        requests.reserve(4096);
        Filter::prepare(caller);
    }

    void release(AudioNodeBase* caller) override
    {
        ++releases;
        Filter::release(caller);
    }

    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override
    {
        if (!fromInput(caller)) return Filter::audio(block, caller);
        fpControlInAudio = _mm_getcsr();
        largestBlock = std::max(largestBlock, block.dim[0]);
        lastInputFrames = std::min(block.dim[0], lastInput.size() / std::max<std::size_t>(block.dim[1], 1));
        lastInputChannels = block.dim[1];
        std::copy_n(block.data, lastInputFrames * lastInputChannels, lastInput.begin());
        if (deliverOnPush) send(block.dim[0]);
    }

    void requestAudio(double seconds, AudioNodeBase* caller) override
    {
        if (caller != &out) return Filter::requestAudio(seconds, caller);
        if (requests.size() < requests.capacity()) requests.push_back(seconds);
        if (!deliverOnPush) send(static_cast<std::size_t>(std::lround(seconds * out.fs)));
    }

private:
    void send(std::size_t askedFrames)
    {
        const auto frames = outputFrames ? static_cast<std::size_t>(*outputFrames) : askedFrames;
        const auto channels = outputChannels > 0 ? static_cast<std::size_t>(outputChannels) : lastInputChannels;
        if (frames * channels > produced.size()) throw std::logic_error("probe block too large");
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < channels; ++c)
                produced[f * channels + c] = (f < lastInputFrames && c < lastInputChannels)
                                                 ? lastInput[f * lastInputChannels + c]
                                                 : marker(c);
        out.audio({produced.data(), {frames, channels}}, this);
    }

    std::vector<float> produced;
};

// Host input sample of channel c at frame f: tells channel and frame apart.
inline float hostSample(int channel, int frame) { return static_cast<float>(channel + 1) + static_cast<float>(frame) / 1024.0f; }

inline juce::AudioBuffer<float> hostBlock(int channels, int frames)
{
    juce::AudioBuffer<float> buffer(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f) buffer.setSample(c, f, hostSample(c, f));
    return buffer;
}

}  // namespace tavrin::test
