#pragma once
// The plug-in's processor until the array chains exist: declares the buses and wires a
// pass-through chain between the bridge's `source` and `sink`, so the host side (formats,
// buses, preparation, the audio callback, latency) can be tested on its own.
//
// Buses: input and output bus "1" a discrete 64-channel set and bus "2" ambisonic(4),
// 25 channels: 89 in and 89 out. (The framework has no 7th-order ambisonic set, so a discrete
// set of the same size stands in.)

#include "plugin/Filter_AudioProcessor.h"
#include "plugin/PassThroughFilter.h"

namespace tavrin {

class PassThroughProcessor : public Filter_AudioProcessor {
public:
    PassThroughProcessor();
    ~PassThroughProcessor() override;

    static BusesProperties defaultBuses();

    const juce::String getName() const override { return "orbiphon"; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    // No window yet.
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    // Nothing to persist yet.
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

    // Equal input and output totals of at least 4 channels.
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

private:
    PassThroughFilter chain;
};

}  // namespace tavrin
