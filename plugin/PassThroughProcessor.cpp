#include "plugin/PassThroughProcessor.h"

#include "graph/connect.h"

namespace tavrin {

namespace {
int totalChannels(const juce::Array<juce::AudioChannelSet>& buses)
{
    int total = 0;
    for (const auto& set : buses) total += set.size();
    return total;
}
}  // namespace

juce::AudioProcessor::BusesProperties PassThroughProcessor::defaultBuses()
{
    return BusesProperties()
        .withInput("1", juce::AudioChannelSet::discreteChannels(64), true)
        .withInput("2", juce::AudioChannelSet::ambisonic(4), true)
        .withOutput("1", juce::AudioChannelSet::discreteChannels(64), true)
        .withOutput("2", juce::AudioChannelSet::ambisonic(4), true);
}

PassThroughProcessor::PassThroughProcessor() : Filter_AudioProcessor(defaultBuses())
{
    const std::lock_guard lock(graphMutex);
    connect(source, chain);
    connect(chain, sink);
}

// The chain unlinks itself from both stubs when it is destroyed (before the bridge's stubs).
PassThroughProcessor::~PassThroughProcessor() = default;

bool PassThroughProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const int ins = totalChannels(layouts.inputBuses);
    const int outs = totalChannels(layouts.outputBuses);
    return ins == outs && outs > 3;
}

}  // namespace tavrin

// The framework's factory: the only place a processor is built.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new tavrin::PassThroughProcessor();
}
