#pragma once
// A processor with the plug-in's buses whose chain copies every input channel to the output of
// the same number: lets the host harness be checked on its own, sample for sample.

#include "graph/Filter.h"
#include "graph/connect.h"
#include "plugin/Filter_AudioProcessor.h"
#include "plugin/ZuroProcessor.h"

#include <algorithm>

namespace tavrin::test {

// Copies each block into its own storage (so a block may be no longer than the prepared one,
// as in a real chain) and pushes it on.
class CopyingFilter : public Filter {
public:
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override
    {
        if (!fromInput(caller)) {
            Filter::audio(block, caller);
            return;
        }
        const std::size_t frames = block.dim[0];
        const auto outChannels = static_cast<std::size_t>(out.nch);
        const std::size_t copied = std::min(block.dim[1], outChannels);
        for (std::size_t f = 0; f < frames; ++f) {
            float* to = out.buffer.data() + f * outChannels;
            std::copy_n(block.row(f), copied, to);
            std::fill(to + copied, to + outChannels, 0.0f);
        }
        out.push(frames);
    }
};

class CopyingProcessor : public Filter_AudioProcessor {
public:
    CopyingProcessor() : Filter_AudioProcessor(ZuroProcessor::defaultBuses())
    {
        const std::lock_guard lock(graphMutex);
        connect(source, chain);
        connect(chain, sink);
    }

    const juce::String getName() const override { return "copy"; }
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
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        int inputs = 0;
        int outputs = 0;
        for (const auto& set : layouts.inputBuses) inputs += set.size();
        for (const auto& set : layouts.outputBuses) outputs += set.size();
        return inputs == outputs && outputs > 3;
    }

private:
    CopyingFilter chain;
};

}  // namespace tavrin::test
