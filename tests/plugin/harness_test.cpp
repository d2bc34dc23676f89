#include "plugin/PassThroughProcessor.h"
#include "tools/harness/HostHarness.h"
#include "tools/harness/IdentitySignal.h"
#include "tools/harness/MessageThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>

namespace tavrin::test {
namespace {

using Layout = juce::AudioProcessor::BusesLayout;

Layout symmetric(juce::AudioChannelSet first, juce::AudioChannelSet second)
{
    Layout layout;
    layout.inputBuses.add(first);
    layout.inputBuses.add(second);
    layout.outputBuses.add(first);
    layout.outputBuses.add(second);
    return layout;
}

class Harness : public testing::Test {
protected:
    static void SetUpTestSuite() { messages = new harness::MessageThread(); }
    static void TearDownTestSuite()
    {
        delete messages;
        messages = nullptr;
    }
    static inline harness::MessageThread* messages = nullptr;
};

struct RenderCase {
    const char* name;
    Layout layout;
    int maxBlockSize;
    std::uint32_t seed;
};

void PrintTo(const RenderCase& testCase, std::ostream* os) { *os << testCase.name; }

class HarnessRender : public Harness, public testing::WithParamInterface<RenderCase> {};

TEST_P(HarnessRender, EveryChannelArrivesInOrderThroughVaryingBlocks)
{
    const auto& param = GetParam();
    PassThroughProcessor processor;
    harness::HostHarness host(processor);
    ASSERT_TRUE(host.setLayout(param.layout));

    const auto input = harness::identitySignal(84, 12000);
    host.prepare(48000.0, param.maxBlockSize);
    host.restoreState(host.saveState());
    const auto output = host.render(input, {.variableBlocks = true, .seed = param.seed, .speed = 8.0});
    host.release();

    std::cout << "block-size seed " << param.seed << '\n';
    const auto& sizes = host.blockSizes();
    EXPECT_EQ(sizes.front(), param.maxBlockSize);
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), param.maxBlockSize);
    EXPECT_GT(std::set<int>(sizes.begin(), sizes.end()).size(), 2u);

    const auto report = harness::checkIdentity(input, output, 1024);
    EXPECT_TRUE(report.passed()) << report.inOrder << " of " << report.channels << " in order";
    EXPECT_EQ(report.latency, 0);
    EXPECT_EQ(report.channels, std::min(84, processor.getTotalNumOutputChannels()));
    EXPECT_NEAR(report.outputRmsDb, report.inputRmsDb, 0.5);
}

const auto discrete = juce::AudioChannelSet::discreteChannels;

INSTANTIATE_TEST_SUITE_P(
    Layouts, HarnessRender,
    testing::Values(RenderCase{"EightyFourChannels", symmetric(discrete(64), discrete(20)), 256, 1},
                    RenderCase{"EightyNineChannels", symmetric(discrete(64), juce::AudioChannelSet::ambisonic(4)), 160, 7},
                    RenderCase{"FourChannels", symmetric(discrete(4), juce::AudioChannelSet::disabled()), 97, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Harness, ALayoutTheProcessorRefusesIsReported)
{
    PassThroughProcessor processor;
    harness::HostHarness host(processor);
    Layout uneven;
    uneven.inputBuses.add(discrete(64));
    uneven.inputBuses.add(juce::AudioChannelSet::disabled());
    uneven.outputBuses.add(discrete(25));
    uneven.outputBuses.add(juce::AudioChannelSet::disabled());
    EXPECT_FALSE(host.setLayout(uneven));
    EXPECT_EQ(processor.getTotalNumInputChannels(), 89);
}

}  // namespace
}  // namespace tavrin::test
