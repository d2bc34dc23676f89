#include "BridgeFixture.h"
#include "plugin/PassThroughProcessor.h"

#include <gtest/gtest.h>

namespace tavrin::test {
namespace {

using Layout = juce::AudioProcessor::BusesLayout;

Layout layoutOf(std::initializer_list<juce::AudioChannelSet> inputs, std::initializer_list<juce::AudioChannelSet> outputs)
{
    Layout layout;
    for (const auto& set : inputs) layout.inputBuses.add(set);
    for (const auto& set : outputs) layout.outputBuses.add(set);
    return layout;
}

TEST(PassThroughProcessor, DeclaresTwoBusesEachWayWithEightyNineChannels)
{
    PassThroughProcessor processor;
    ASSERT_EQ(processor.getBusCount(true), 2);
    ASSERT_EQ(processor.getBusCount(false), 2);
    for (const bool isInput : {true, false}) {
        EXPECT_EQ(processor.getBus(isInput, 0)->getName(), "1");
        EXPECT_EQ(processor.getBus(isInput, 1)->getName(), "2");
        EXPECT_EQ(processor.getBus(isInput, 0)->getCurrentLayout(), juce::AudioChannelSet::discreteChannels(64));
        EXPECT_EQ(processor.getBus(isInput, 1)->getCurrentLayout(), juce::AudioChannelSet::ambisonic(4));
    }
    EXPECT_EQ(processor.getTotalNumInputChannels(), 89);
    EXPECT_EQ(processor.getTotalNumOutputChannels(), 89);
    EXPECT_EQ(processor.getName(), "orbiphon");
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
}

struct LayoutCase {
    const char* name;
    Layout layout;
    bool accepted;
};

void PrintTo(const LayoutCase& testCase, std::ostream* os) { *os << testCase.name; }

class LayoutAcceptance : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutAcceptance, AcceptsEqualTotalsOfAtLeastFourChannels)
{
    PassThroughProcessor processor;
    EXPECT_EQ(processor.checkBusesLayoutSupported(GetParam().layout), GetParam().accepted);
}

const auto discrete = juce::AudioChannelSet::discreteChannels;
const auto off = juce::AudioChannelSet::disabled();

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutAcceptance,
    testing::Values(LayoutCase{"EightyFour", layoutOf({discrete(64), discrete(20)}, {discrete(64), discrete(20)}), true},
                    LayoutCase{"EightyNine", layoutOf({discrete(64), juce::AudioChannelSet::ambisonic(4)},
                                                      {discrete(64), juce::AudioChannelSet::ambisonic(4)}),
                               true},
                    LayoutCase{"Four", layoutOf({discrete(4), off}, {discrete(4), off}), true},
                    LayoutCase{"Three", layoutOf({discrete(3), off}, {discrete(3), off}), false},
                    LayoutCase{"Two", layoutOf({juce::AudioChannelSet::stereo(), off}, {juce::AudioChannelSet::stereo(), off}), false},
                    LayoutCase{"One", layoutOf({juce::AudioChannelSet::mono(), off}, {juce::AudioChannelSet::mono(), off}), false},
                    LayoutCase{"SixtyFourIntoTwentyFive", layoutOf({discrete(64), off}, {discrete(25), off}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PassThroughProcessor, PassesEveryChannelThroughAtAnyBlockLength)
{
    PassThroughProcessor processor;
    processor.setRateAndBufferSizeDetails(48000.0, 128);
    processor.prepareToPlay(48000.0, 128);
    juce::MidiBuffer midi;
    for (const int frames : {128, 1, 77, 300}) {
        auto buffer = hostBlock(89, frames);
        processor.processBlock(buffer, midi);
        for (int c = 0; c < 89; ++c)
            for (int f = 0; f < frames; ++f) ASSERT_EQ(buffer.getSample(c, f), hostSample(c, f)) << frames;
    }
    EXPECT_EQ(processor.getLatencySamples(), 0);
    processor.releaseResources();
}

}  // namespace
}  // namespace tavrin::test
