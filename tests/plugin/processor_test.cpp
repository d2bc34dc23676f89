/*
 * Tests ZuroProcessor against a World fixture, which supplies its environment, lists attached
 * arrays, can make listing or chain building fail, and collects posted refresh calls that a test
 * counts, runs or drops. Access reaches private state: chain, build count, preparation,
 * supervision, device and graph mutex. The usual sequence is construct, set order and input,
 * prepare, then process. Setters only store values until a preparation exists, and after that they
 * rebuild the chain when the selection changes. The groups cover buses and layouts, the start-up
 * choice, setters, chain choice, rendering, long host blocks, FFT plans, failure recovery and
 * posted calls that outlive the processor.
 */
#include "BridgeFixture.h"
#include "ProcessorFixture.h"
#include "graph/buffertracker.h"
#include "input/FakeDevice.h"
#include "plugin/StateChunk.h"
#include "support/AllocationCounter.h"
#include "support/FFTPlanProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Layout = juce::AudioProcessor::BusesLayout;

// Builds a BusesLayout with one bus per channel set, in the order given, for
// checkBusesLayoutSupported.
Layout layoutOf(std::initializer_list<juce::AudioChannelSet> inputs, std::initializer_list<juce::AudioChannelSet> outputs)
{
    Layout layout;
    for (const auto& set : inputs) layout.inputBuses.add(set);
    for (const auto& set : outputs) layout.outputBuses.add(set);
    return layout;
}

// discrete is a pointer to the static factory, so tables can write discrete(64).
const auto discrete = juce::AudioChannelSet::discreteChannels;
const auto off = juce::AudioChannelSet::disabled();

TEST(ZuroProcessor, DeclaresTwoBusesEachWayWithEightyNineChannelsAndTheFixedFacts)
{
    World world;
    ZuroProcessor processor(world.environment());
    ASSERT_EQ(processor.getBusCount(true), 2);
    ASSERT_EQ(processor.getBusCount(false), 2);
    for (const bool isInput : {true, false}) {
        EXPECT_EQ(processor.getBus(isInput, 0)->getName(), "1");
        EXPECT_EQ(processor.getBus(isInput, 1)->getName(), "2");
        // ambisonic(4) is fourth order, (4 + 1)² = 25 channels, so each direction has 64 + 25 =
        // 89.
        EXPECT_EQ(processor.getBus(isInput, 0)->getCurrentLayout(), discrete(64));
        EXPECT_EQ(processor.getBus(isInput, 1)->getCurrentLayout(), juce::AudioChannelSet::ambisonic(4));
    }
    EXPECT_EQ(processor.getTotalNumInputChannels(), 89);
    EXPECT_EQ(processor.getTotalNumOutputChannels(), 89);
    EXPECT_EQ(processor.getName(), "orbiphon");
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    EXPECT_TRUE(processor.hasEditor());
    EXPECT_EQ(processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ(processor.getNumPrograms(), 1);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    // There is a single program: switching to program 3 and renaming are ignored, leaving index 0
    // and an empty name.
    processor.setCurrentProgram(3);
    processor.changeProgramName(0, "renamed");
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    EXPECT_EQ(processor.getProgramName(0), "");
}

struct LayoutCase {
    const char* name;
    Layout layout;
    bool accepted;
};

// Lets gtest print a case by its name rather than dumping the struct's bytes.
void PrintTo(const LayoutCase& testCase, std::ostream* os) { *os << testCase.name; }

class LayoutAcceptance : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutAcceptance, AcceptsEqualTotalsOfAtLeastFourChannels)
{
    World world;
    ZuroProcessor processor(world.environment());
    // Per the cases, input and output totals must match and be at least four. 64 + 20 = 84 passes.
    // 64 in and 25 out fails even though each side has four or more channels.
    EXPECT_EQ(processor.checkBusesLayoutSupported(GetParam().layout), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutAcceptance,
    testing::Values(LayoutCase{"EightyFour", layoutOf({discrete(64), discrete(20)}, {discrete(64), discrete(20)}), true},
                    LayoutCase{"EightyNine", layoutOf({discrete(64), juce::AudioChannelSet::ambisonic(4)},
                                                      {discrete(64), juce::AudioChannelSet::ambisonic(4)}),
                               true},
                    LayoutCase{"ThirtySix", layoutOf({discrete(36), off}, {discrete(36), off}), true},
                    LayoutCase{"Four", layoutOf({discrete(4), off}, {discrete(4), off}), true},
                    LayoutCase{"Three", layoutOf({discrete(3), off}, {discrete(3), off}), false},
                    LayoutCase{"Two", layoutOf({juce::AudioChannelSet::stereo(), off}, {juce::AudioChannelSet::stereo(), off}), false},
                    LayoutCase{"One", layoutOf({juce::AudioChannelSet::mono(), off}, {juce::AudioChannelSet::mono(), off}), false},
                    LayoutCase{"None", layoutOf({off, off}, {off, off}), false},
                    LayoutCase{"SixtyFourIntoTwentyFive", layoutOf({discrete(64), off}, {discrete(25), off}), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartupCase {
    const char* name;
    // inputs and outputs size the discrete buses of the environment. arrays are the names the
    // world lists, and listingFails makes that listing fail. order and input are the expected
    // start-up selection.
    int inputs;
    int outputs;
    std::vector<std::string> arrays;
    bool listingFails;
    int order;
    std::string input;
};

void PrintTo(const StartupCase& testCase, std::ostream* os) { *os << testCase.name; }

class Startup : public testing::TestWithParam<StartupCase> {};

TEST_P(Startup, ChoosesOrderAndInputFromTheBusesAndTheAttachedArrays)
{
    const auto& param = GetParam();
    // The world is set up before the processor exists, because the constructor reads the buses and
    // the array listing.
    World world(param.arrays);
    world.listingFails = param.listingFails;
    ZuroProcessor processor(world.environment(discreteBuses(param.inputs, param.outputs)));
    EXPECT_EQ(processor.getOrder(), param.order);
    EXPECT_EQ(processor.getInput(), param.input);
    EXPECT_EQ(processor.getGain(), 1.0f);
    // Construction only chooses. No chain is built and nothing is prepared or supervised until
    // prepare.
    EXPECT_EQ(Access::chain(processor), nullptr);
    EXPECT_FALSE(Access::prepared(processor));
    EXPECT_FALSE(Access::supervising(processor));
    // The refreshes are posted and find no editor.
    world.runPosted();
}

// The first name is the one the start-up choice is expected to take.
const std::vector<std::string> twoArrays{"orbiphon 1a2b3c", "orbiphon 00ff00"};

INSTANTIATE_TEST_SUITE_P(
    Buses, Startup,
    testing::Values(StartupCase{"EightyNineWithoutArray", 89, 89, {}, false, 5, "none"},
                    StartupCase{"EightyNineTakesTheFirstArray", 89, 89, twoArrays, false, 5, "orbiphon 1a2b3c"},
                    StartupCase{"ListingFailureMeansNone", 89, 89, twoArrays, true, 5, "none"},
                    StartupCase{"EightyFourIsRaw", 84, 84, {}, false, -1, "none"},
                    StartupCase{"StereoStaysOnTheHost", 2, 2, twoArrays, false, 1, "DAW"},
                    StartupCase{"Four", 4, 4, {}, false, 1, "none"},
                    StartupCase{"Eight", 8, 8, {}, false, 1, "none"},
                    StartupCase{"Nine", 9, 9, {}, false, 2, "none"},
                    StartupCase{"Fifteen", 15, 15, {}, false, 2, "none"},
                    StartupCase{"Sixteen", 16, 16, {}, false, 3, "none"},
                    StartupCase{"TwentyFive", 25, 25, {}, false, 4, "none"},
                    StartupCase{"ThirtyFive", 35, 35, {}, false, 4, "none"},
                    StartupCase{"ThirtySix", 36, 36, {}, false, 5, "none"},
                    StartupCase{"EightyThree", 83, 83, {}, false, 5, "none"},
                    StartupCase{"SixtyFour", 64, 64, twoArrays, false, 5, "orbiphon 1a2b3c"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- setters -----------------------------------------------------------------------------------

struct SetterCase {
    const char* name;
    int inputs;  // input and output channels
    bool prepared;
    std::string startInput;
    int startOrder;
    // change is the single call under test. input, order and gain are the expected selection after
    // it.
    std::function<void(ZuroProcessor&)> change;
    std::string input;
    int order;
    float gain;
    // The number of rebuilds caused by change alone.
    int builds;
    // Refreshes posted: one per selection part asked to change, plus the graph update of a
    // rebuild.
    int posted;
};

void PrintTo(const SetterCase& testCase, std::ostream* os) { *os << testCase.name; }

class Setters : public testing::TestWithParam<SetterCase> {};

TEST_P(Setters, StoreRebuildAndPostOnlyWhatChanged)
{
    const auto& param = GetParam();
    World world;
    ZuroProcessor processor(world.environment(discreteBuses(param.inputs, param.inputs)));
    processor.setOrder(param.startOrder);
    processor.setInput(param.startInput);
    if (param.prepared) prepare(processor, 48000.0, 256);
    // Posts from construction, the start values and preparation are dropped, so pending() counts
    // only what change posted.
    world.dropPosted();
    const auto buildsBefore = Access::builds(processor);

    param.change(processor);

    EXPECT_EQ(processor.getInput(), param.input);
    EXPECT_EQ(processor.getOrder(), param.order);
    EXPECT_EQ(processor.getGain(), param.gain);
    EXPECT_EQ(Access::builds(processor) - buildsBefore, static_cast<std::uint64_t>(param.builds));
    EXPECT_EQ(world.pending(), static_cast<std::size_t>(param.posted));
    // When prepared, the chain must be the one chooseChain gives for the resulting selection at 48
    // kHz and 256 frames. The gain is checked on any chain that exists.
    const auto expected = param.prepared ? chooseChain(param.input, param.order, 48000.0, 256) : ChainKind::none;
    if (param.prepared) {
        EXPECT_STREQ(nameOf(kindOf(Access::chain(processor))), nameOf(expected));
    }
    if (Access::chain(processor) != nullptr) {
        EXPECT_EQ(Access::chain(processor)->getGain(), param.gain);
    }
    world.runPosted();
}

auto input(std::string name)
{
    // Each helper captures its argument by value, so the callable stays valid inside the stored
    // case.
    return [name](ZuroProcessor& processor) { processor.setInput(name); };
}
auto order(int value)
{
    return [value](ZuroProcessor& processor) { processor.setOrder(value); };
}
auto gain(float value)
{
    return [value](ZuroProcessor& processor) { processor.setGain(value); };
}

INSTANTIATE_TEST_SUITE_P(
    Selection, Setters,
    testing::Values(
        SetterCase{"SameInputDoesNothing", 89, true, "DAW", 3, input("DAW"), "DAW", 3, 1.0f, 0, 0},
        SetterCase{"EmptyInputIsNone", 89, true, "DAW", 3, input(""), "none", 3, 1.0f, 1, 2},
        SetterCase{"EmptyInputWhenNoneDoesNothing", 89, true, "none", 3, input(""), "none", 3, 1.0f, 0, 0},
        SetterCase{"DawWithEightyFourInputs", 84, true, "none", 3, input("DAW"), "DAW", 3, 1.0f, 1, 2},
        SetterCase{"DawBelowEightyFourInputsStaysNoneButRefreshes", 83, true, "none", 3, input("DAW"), "none", 3,
                   1.0f, 0, 1},
        SetterCase{"DeviceName", 89, true, "DAW", 3, input(arrayName), arrayName, 3, 1.0f, 1, 2},
        SetterCase{"DawAmbisonicBuildsNoChain", 89, true, "DAW", 3, input("DAW ambisonic"), "DAW ambisonic", 3, 1.0f, 1, 2},
        SetterCase{"UnpreparedInputOnlyStores", 89, false, "DAW", 3, input("none"), "none", 3, 1.0f, 0, 1},
        SetterCase{"SameOrderDoesNothing", 89, true, "DAW", 3, order(3), "DAW", 3, 1.0f, 0, 0},
        SetterCase{"NewOrderRebuilds", 89, true, "DAW", 3, order(-1), "DAW", -1, 1.0f, 1, 2},
        SetterCase{"UnpreparedOrderOnlyStores", 89, false, "DAW", 3, order(5), "DAW", 5, 1.0f, 0, 1},
        SetterCase{"OrderZeroRefused", 89, true, "DAW", 3, order(0), "DAW", 3, 1.0f, 0, 0},
        SetterCase{"OrderSixRefused", 89, true, "DAW", 3, order(6), "DAW", 3, 1.0f, 0, 0},
        SetterCase{"OrderMinusTwoRefused", 89, true, "DAW", 3, order(-2), "DAW", 3, 1.0f, 0, 0},
        SetterCase{"GainReachesTheChainWithoutRebuild", 89, true, "DAW", 3, gain(0.25f), "DAW", 3, 0.25f, 0, 1},
        SetterCase{"SameGainDoesNothing", 89, true, "DAW", 3, gain(1.0f), "DAW", 3, 1.0f, 0, 0},
        SetterCase{"NanGainIgnored", 89, true, "DAW", 3, gain(std::nanf("")), "DAW", 3, 1.0f, 0, 0},
        SetterCase{"GainAboveFiftyDecibelsIgnored", 89, true, "DAW", 3, gain(316.3f), "DAW", 3, 1.0f, 0, 0},
        SetterCase{"InfiniteGainIgnored", 89, true, "DAW", 3, gain(std::numeric_limits<float>::infinity()), "DAW", 3,
                   1.0f, 0, 0},
        SetterCase{"NegativeGainIgnored", 89, true, "DAW", 3, gain(-0.5f), "DAW", 3, 1.0f, 0, 0},
        SetterCase{"FiftyDecibelsTaken", 89, true, "DAW", 3, gain(316.2f), "DAW", 3, 316.2f, 0, 1},
        SetterCase{"UnpreparedGainStores", 89, false, "DAW", 3, gain(2.0f), "DAW", 3, 2.0f, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZuroProcessor, AChainBuiltLaterTakesTheGainSetBefore)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setInput("DAW");
    // Set before preparation, the gain is stored and handed to the chain that prepare builds.
    processor.setGain(0.5f);
    prepare(processor, 48000.0, 128);
    ASSERT_NE(Access::chain(processor), nullptr);
    EXPECT_EQ(Access::chain(processor)->getGain(), 0.5f);
}

// --- chain choice ------------------------------------------------------------------------------

struct ChoiceCase {
    std::string input;
    int order;
    double sampleRate;
    int blockSize;
    ChainKind chain;
    // Whether the processor should supervise, which per the cases happens only for a device input.
    bool supervised;
};

void PrintTo(const ChoiceCase& testCase, std::ostream* os)
{
    *os << testCase.input << " order " << testCase.order << " " << testCase.blockSize << " at " << testCase.sampleRate;
}

class ChainChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ChainChoice, BuildsTheChainForTheSelectionAndTheHostBlock)
{
    const auto& param = GetParam();
    World world;
    ZuroProcessor processor(world.environment());
    processor.setOrder(param.order);
    processor.setInput(param.input);
    prepare(processor, param.sampleRate, param.blockSize);
    EXPECT_STREQ(nameOf(kindOf(Access::chain(processor))), nameOf(param.chain));
    EXPECT_EQ(Access::supervising(processor), param.supervised);
    // Releases here so that a supervised device chain is taken down inside the test.
    processor.releaseResources();
}

INSTANTIATE_TEST_SUITE_P(
    Selections, ChainChoice,
    testing::Values(ChoiceCase{arrayName, 3, 48000.0, 192, ChainKind::hardwareInputZuro2, true},
                    ChoiceCase{arrayName, 3, 48000.0, 191, ChainKind::hardwareInputZuroPre2, true},
                    ChoiceCase{arrayName, 5, 44100.0, 176, ChainKind::hardwareInputZuroPre2, true},
                    ChoiceCase{arrayName, 5, 44100.0, 177, ChainKind::hardwareInputZuro2, true},
                    ChoiceCase{arrayName, 1, 88200.0, 352, ChainKind::hardwareInputZuroPre2, true},
                    ChoiceCase{arrayName, 2, 96000.0, 384, ChainKind::hardwareInputZuro2, true},
                    ChoiceCase{arrayName, -1, 48000.0, 64, ChainKind::hardwareInputRaw, true},
                    ChoiceCase{"DAW", -1, 48000.0, 64, ChainKind::pluginRawInputRaw, false},
                    ChoiceCase{"DAW", 4, 48000.0, 64, ChainKind::pluginRawInputZuro2, false},
                    ChoiceCase{"DAW ambisonic", 4, 48000.0, 256, ChainKind::none, false},
                    ChoiceCase{"none", 4, 48000.0, 256, ChainKind::none, false}));

TEST(ZuroProcessor, AFormatWithoutDurationTakesTheShortBlockDeviceChain)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setInput(arrayName);
    // With a zero rate and zero block, no block duration can be formed, and the device chain taken
    // is the one for blocks under 4 ms.
    prepare(processor, 0.0, 0);
    EXPECT_STREQ(nameOf(kindOf(Access::chain(processor))), nameOf(ChainKind::hardwareInputZuroPre2));
}

TEST(ZuroProcessor, RePreparingTheSameFormatKeepsTheChainAndEmptiesTheTrackerFifo)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setOrder(-1);
    processor.setInput(arrayName);
    prepare(processor, 48000.0, 256);
    PluginProc* chain = Access::chain(processor);
    ASSERT_NE(chain, nullptr);
    BufferTracker* tracker = chain->getBufferTracker();
    ASSERT_NE(tracker, nullptr);

    // A few device blocks into the chain, as a linked device would push them.
    const auto frames = static_cast<std::size_t>(chain->in.n);
    ASSERT_GT(frames, 0u);
    std::vector<float> block(frames * 84, 0.125f);
    for (int i = 0; i < 3; ++i) {
        // Each push stamps a time and then delivers frames × 84 samples, which fills the tracker's
        // FIFO so that emptying it can be observed.
        chain->in.timestamp(SteadyTrackerClock::instance().now(), nullptr);
        chain->in.audio({block.data(), {frames, 84}}, nullptr);
    }
    ASSERT_GT(tracker->fifo.writer.count.load(), 0u);
    const auto builds = Access::builds(processor);

    // The same rate and block must keep the chain object and build nothing, but reset both the
    // writer and reader counts of the FIFO.
    prepare(processor, 48000.0, 256);
    EXPECT_EQ(Access::builds(processor), builds);
    EXPECT_EQ(Access::chain(processor), chain);
    EXPECT_EQ(tracker->fifo.writer.count.load(), 0u);
    EXPECT_EQ(tracker->fifo.reader.count.load(), 0u);
    EXPECT_TRUE(Access::prepared(processor));

    // Another block size builds anew.
    prepare(processor, 48000.0, 128);
    EXPECT_EQ(Access::builds(processor), builds + 1);
    EXPECT_TRUE(Access::prepared(processor));
}

TEST(ZuroProcessor, SwitchingToNoneReleasesTheChainStopsSupervisionAndStaysPreparedAndSilent)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setInput(arrayName);
    prepare(processor, 48000.0, 192);
    ASSERT_TRUE(Access::supervising(processor));
    // Choosing "none" drops the chain and the supervision but keeps the preparation, so a later
    // selection can build without another prepare.
    processor.setInput("none");
    EXPECT_EQ(Access::chain(processor), nullptr);
    EXPECT_FALSE(Access::supervising(processor));
    EXPECT_TRUE(Access::prepared(processor));
    juce::MidiBuffer midi;
    auto buffer = hostBlock(89, 192);
    processor.processBlock(buffer, midi);
    // With no chain, processBlock must zero all 89 channels instead of leaving the host input in
    // place.
    for (int c = 0; c < 89; ++c) EXPECT_EQ(buffer.getMagnitude(c, 0, 192), 0.0f) << c;
}

// Notes whether the graph mutex was free when it was closed.
class ClosingProbe : public FakeDevice {
public:
    // Both references must outlive the probe. The destructor only reports whether try_lock
    // succeeded, and releases the mutex right away.
    ClosingProbe(std::mutex& graphMutex, bool& closedOutsideTheMutex)
        : FakeDevice(SteadyTrackerClock::instance()), graphMutex(graphMutex), closedOutsideTheMutex(closedOutsideTheMutex)
    {
    }
    ~ClosingProbe() override
    {
        closedOutsideTheMutex = graphMutex.try_lock();
        if (closedOutsideTheMutex) graphMutex.unlock();
    }

private:
    std::mutex& graphMutex;
    bool& closedOutsideTheMutex;
};

TEST(ZuroProcessor, ARebuildCutsTheDeviceOffTheOldChainAndTheProcessorClosesItOutsideTheGraphMutex)
{
    World world;
    bool closedOutsideTheMutex = false;
    {
        ZuroProcessor processor(world.environment());
        processor.setOrder(-1);
        processor.setInput(arrayName);
        prepare(processor, 48000.0, 192);
        PluginProc* chain = Access::chain(processor);
        ASSERT_NE(chain, nullptr);
        // The processor takes ownership of the probe. The link count and the 48 kHz rate show the
        // device was tied to the prepared chain.
        Access::attachDevice(processor, std::make_unique<ClosingProbe>(Access::graphMutex(processor), closedOutsideTheMutex));
        DeviceInput* device = Access::device(processor);
        ASSERT_EQ(device->links.size(), 1u);
        EXPECT_EQ(device->fs, 48000.0);

        // A re-preparation keeps the device linked; a rebuild cuts it off and keeps it.
        prepare(processor, 48000.0, 192);
        EXPECT_EQ(device->links.size(), 1u);
        // At 192 frames, order 3 rebuilds to hardwareInputZuro2. The device comes off the old
        // chain's links but stays attached.
        processor.setOrder(3);
        EXPECT_TRUE(device->links.empty());
        EXPECT_EQ(Access::device(processor), device);
        EXPECT_STREQ(nameOf(kindOf(Access::chain(processor))), nameOf(ChainKind::hardwareInputZuro2));

        // Replacing the device destroys the first probe, which records its result into the shared
        // flag.
        Access::attachDevice(processor, std::make_unique<ClosingProbe>(Access::graphMutex(processor), closedOutsideTheMutex));
        EXPECT_FALSE(closedOutsideTheMutex);  // the replaced one was closed under the test's own lock
    }
    // The second probe dies with the processor at the end of the scope. Its write is the last one,
    // so it shows the processor destroyed it with the graph mutex free.
    EXPECT_TRUE(closedOutsideTheMutex);
}

TEST(ZuroProcessor, ReleasingWhileUnpreparedOnlyForgetsTheLastBlock)
{
    World world;
    ZuroProcessor processor(world.environment());
    // Releasing twice without ever preparing must neither mark the processor prepared nor build
    // anything.
    processor.releaseResources();
    processor.releaseResources();
    EXPECT_FALSE(Access::prepared(processor));
    EXPECT_EQ(Access::builds(processor), 0u);
}

// --- rendering ----------------------------------------------------------------------------------

TEST(ZuroProcessor, RawHostInputPassesEveryChannelThroughScaledByTheGainAtAnyBlockLength)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setOrder(-1);
    processor.setInput("DAW");
    processor.setGain(0.5f);
    prepare(processor, 48000.0, 128);
    juce::MidiBuffer midi;
    // 300 frames exceeds the prepared 128, and the raw chain must handle that as well as 1 and 77.
    for (const int frames : {128, 1, 77, 300}) {
        auto buffer = hostBlock(89, frames);
        processor.processBlock(buffer, midi);
        // Every host channel goes through, the capsules' and the rest.
        for (int c = 0; c < 89; ++c)
            for (int f = 0; f < frames; ++f) ASSERT_EQ(buffer.getSample(c, f), 0.5f * hostSample(c, f)) << frames;
    }
    // Pass-through adds no delay, so it reports zero latency.
    EXPECT_EQ(processor.getLatencySamples(), 0);
    processor.releaseResources();
}

TEST(ZuroProcessor, AmbisonicHostInputGivesFiniteOutputOnTheOrdersChannelsOnly)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setOrder(2);
    processor.setInput("DAW");
    prepare(processor, 48000.0, 256);
    // The fixed seed is printed so a failure names the noise that caused it.
    std::mt19937 random(11);
    std::cout << "noise seed 11\n";
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    std::uniform_int_distribution<int> blockSize(1, 256);
    juce::MidiBuffer midi;
    double energy = 0.0;
    for (int i = 0; i < 400; ++i) {
        const int frames = blockSize(random);
        juce::AudioBuffer<float> buffer(89, frames);
        for (int c = 0; c < 89; ++c)
            for (int f = 0; f < frames; ++f) buffer.setSample(c, f, c < 84 ? noise(random) : 1.0f);
        processor.processBlock(buffer, midi);
        for (int c = 0; c < 89; ++c)
            for (int f = 0; f < frames; ++f) {
                const float sample = buffer.getSample(c, f);
                ASSERT_TRUE(std::isfinite(sample));
                // Order 2 fills (2 + 1)² = 9 channels, so channel 9 and above must stay exactly
                // zero.
                if (c >= 9) {
                    ASSERT_EQ(sample, 0.0f) << "channel " << c;
                }
                energy += static_cast<double>(sample) * sample;
            }
    }
    // Nonzero energy shows the chain actually produced output, and the ambisonic chain reports a
    // positive latency.
    EXPECT_GT(energy, 0.0);
    EXPECT_GT(processor.getLatencySamples(), 0);
    processor.releaseResources();
}

TEST(ZuroProcessor, BypassIsSilent)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setOrder(-1);
    processor.setInput("DAW");
    prepare(processor, 48000.0, 64);
    auto buffer = hostBlock(89, 64);
    juce::MidiBuffer midi;
    // Bypass zeroes every channel rather than passing the input through.
    processor.processBlockBypassed(buffer, midi);
    for (int c = 0; c < 89; ++c) EXPECT_EQ(buffer.getMagnitude(c, 0, 64), 0.0f) << c;
}

TEST(ZuroProcessor, EachBlockIsLoggedAsABusySpanOfTheHostThread)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setOrder(-1);
    processor.setInput("DAW");
    prepare(processor, 48000.0, 64);
    const auto before = processor.getParPool().log.written();
    auto buffer = hostBlock(89, 64);
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    // Each block writes exactly two log entries. The log is a ring, so both slots are found by
    // index modulo its size.
    ASSERT_EQ(processor.getParPool().log.written(), before + 2);
    const auto size = processor.getParPool().log.size();
    const auto begin = processor.getParPool().log.slot(before % size);
    const auto end = processor.getParPool().log.slot((before + 1) % size);
    EXPECT_EQ(begin.kind, EventLog::busy);
    EXPECT_EQ(end.kind, EventLog::idle);
    // Thread 0 is the host thread. blockSeconds must equal 64/48000 ≈ 1.333 ms.
    EXPECT_EQ(begin.thread, 0);
    EXPECT_LE(begin.time, end.time);
    EXPECT_NEAR(processor.blockSeconds(), 64.0 / 48000.0, 1e-12);
}

TEST(ZuroProcessor, TheAudioCallbackAllocatesNothing)
{
    for (const int order : {-1, 3}) {
        World world;
        ZuroProcessor processor(world.environment());
        processor.setOrder(order);
        processor.setInput("DAW");
        prepare(processor, 48000.0, 256);
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> buffer(89, 256);
        // Forty blocks run first, so allocations made during start-up are not counted.
        for (int i = 0; i < 40; ++i) processor.processBlock(buffer, midi);  // past the start-up
        for (const int frames : {256, 1, 97, 256, 200}) {
            // The fifth argument, avoidReallocating, keeps the buffer's storage, so resizing to 1,
            // 97 or 200 frames does not itself allocate.
            buffer.setSize(89, frames, false, false, true);
            EXPECT_NO_ALLOCATION(processor.processBlock(buffer, midi));
        }
    }
}

// --- long host blocks ---------------------------------------------------------------------------

// A host-fed order-5 processor prepared for host blocks of up to `maxBlock` frames.
std::unique_ptr<ZuroProcessor> hostFedOrder5(World& world, int maxBlock)
{
    auto processor = std::make_unique<ZuroProcessor>(world.environment());
    processor->setOrder(5);
    processor->setInput("DAW");
    prepare(*processor, 48000.0, maxBlock);
    return processor;
}

// Collects the output per channel, plus the latency read after the last block.
struct Rendering {
    std::vector<std::vector<float>> channels;
    int latencySamples = 0;
};

// Renders `input` (89 channels) through `processor` in host blocks of the sizes in `blocks`,
// taken in turn (the last ones cut to what is left).
Rendering render(ZuroProcessor& processor, const std::vector<std::vector<float>>& input, const std::vector<int>& blocks)
{
    // The length is taken from channel 0, so all 89 input channels must have that length.
    const auto frames = static_cast<int>(input[0].size());
    Rendering out;
    out.channels.assign(89, std::vector<float>(input[0].size()));
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer;
    for (int at = 0, k = 0; at < frames; ++k) {
        // The sizes are cycled through by k, and the last block is cut short. For 69632 frames,
        // {4096} gives 17 full blocks, and {32768} gives 32768, 32768 and then 4096.
        const int length = std::min(blocks[static_cast<std::size_t>(k) % blocks.size()], frames - at);
        // avoidReallocating keeps one storage across all the block lengths.
        buffer.setSize(89, length, false, false, true);
        for (int c = 0; c < 89; ++c) std::copy_n(input[static_cast<std::size_t>(c)].data() + at, length, buffer.getWritePointer(c));
        processor.processBlock(buffer, midi);
        for (int c = 0; c < 89; ++c) std::copy_n(buffer.getReadPointer(c), length, out.channels[static_cast<std::size_t>(c)].data() + at);
        at += length;
    }
    out.latencySamples = processor.getLatencySamples();
    return out;
}

// A host may hand over blocks up to the largest it prepared for, of any length: the chain is
// prepared for pieces of them, and every sample must come out as with short blocks.
TEST(ZuroProcessor, LongHostBlocksGiveTheOutputAndLatencyOfShortOnes)
{
    World world;
    // Every processor below runs the same transforms: measured ones, from its first block (an
    // upgrade from estimated plans in the middle of one rendering would change its rounding).
    const auto planHolder = hostFedOrder5(world, 32768);
    drainUpgradeQueue();

    // 2 × 32768 + 4096 = 69632 frames, so even the largest block repeats and the rendering ends on
    // a shorter one.
    constexpr int frames = 2 * 32768 + 4096;
    std::mt19937 random(5);
    std::cout << "noise seed 5\n";
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    std::vector<std::vector<float>> input(89, std::vector<float>(frames, 1.0f));  // channels 84.. must not leak
    for (int c = 0; c < 84; ++c)
        for (float& sample : input[static_cast<std::size_t>(c)]) sample = noise(random);

    auto shortBlocks = hostFedOrder5(world, 32768);
    const Rendering reference = render(*shortBlocks, input, {256});
    double energy = 0.0;
    // Energy is summed over the (5 + 1)² = 36 order-5 channels to show the reference is not
    // silent.
    for (int c = 0; c < 36; ++c)
        for (const float sample : reference.channels[static_cast<std::size_t>(c)]) energy += double(sample) * sample;
    ASSERT_GT(energy, 0.0);
    ASSERT_GT(reference.latencySamples, 0);

    // The sequences are a uniform middle size, uniform maximal blocks, and a mix including 1-frame
    // and odd sizes.
    const std::vector<std::vector<int>> sequences{{4096}, {32768}, {32768, 1, 4096, 4095, 77, 32767, 5000, 256}};
    for (const auto& blocks : sequences) {
        SCOPED_TRACE(testing::Message() << "blocks from " << blocks.front() << ", " << blocks.size() << " sizes");
        auto processor = hostFedOrder5(world, 32768);
        const Rendering rendering = render(*processor, input, blocks);
        EXPECT_EQ(rendering.latencySamples, reference.latencySamples);
        // Every channel, including 84 to 88, must match the short-block reference exactly, not
        // just approximately.
        for (int c = 0; c < 89; ++c)
            ASSERT_EQ(rendering.channels[static_cast<std::size_t>(c)], reference.channels[static_cast<std::size_t>(c)])
                << "channel " << c;
    }
}

// What a preparation allocates is held for as long as it stays prepared: it must not grow with
// the host's largest block (at 32768 frames it once took more than a gigabyte).
TEST(ZuroProcessor, APreparationForLongHostBlocksTakesNoMoreMemoryThanForPiecesOfThem)
{
    World world;
    // Preparing once first creates what all processors share, so each later count covers only one
    // preparation.
    const auto warmUp = hostFedOrder5(world, 256);  // the process-wide plans and tables exist
    const auto preparedBytes = [&world](int maxBlock) {
        ZuroProcessor processor(world.environment());
        processor.setOrder(5);
        processor.setInput("DAW");
        // The counter starts after construction and the setters, so it counts only what prepare
        // allocates.
        AllocationCounter counter;
        prepare(processor, 48000.0, maxBlock);
        return counter.bytes();
    };
    const std::size_t shortBlocks = preparedBytes(256);
    const std::size_t piece = preparedBytes(hostFedPieceFrames);
    std::printf("prepared at 256 frames: %zu bytes, at %d: %zu bytes\n", shortBlocks, hostFedPieceFrames, piece);
    // Preparing for a piece may take at most 1.5 times what 256-frame blocks take.
    EXPECT_LE(piece, shortBlocks + shortBlocks / 2);
    // Twice the piece size, and 32768, must allocate exactly as much as the piece size itself, so
    // preparation stops growing above hostFedPieceFrames.
    for (const int maxBlock : {2 * hostFedPieceFrames, 32768}) EXPECT_EQ(preparedBytes(maxBlock), piece) << maxBlock;

    // Another block size above the piece leaves the chain as it is.
    const auto processor = hostFedOrder5(world, 32768);
    const auto builds = Access::builds(*processor);
    // Going from 32768 to 65536, both above the piece size, causes no rebuild.
    prepare(*processor, 48000.0, 65536);
    EXPECT_EQ(Access::builds(*processor), builds);
}

// Sets an environment variable for as long as it lives.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : variable(name)
    {
        // The old value, if any, is saved before setenv overwrites it. The destructor restores it,
        // or removes the variable if there was none.
        if (const char* old = std::getenv(name)) previous = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (previous)
            ::setenv(variable, previous->c_str(), 1);
        else
            ::unsetenv(variable);
    }
    // Copying would restore the variable twice, so it is forbidden.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name passed in must outlive the object.
    const char* variable;
    std::optional<std::string> previous;
};

TEST(ZuroProcessor, PreparesOnEstimatedTransformsMeasuresThemOnceAudioRunsAndKeepsThemForTheNextLoad)
{
    constexpr int analysisLength = 1024;  // 4 ms hops at 48 kHz
    const TemporaryFolder cache;
    // Points the cache at a temporary folder so the wisdom file is written where the test can find
    // it.
    const ScopedEnvironment cacheHome("XDG_CACHE_HOME", cache.path().string());
    // Clears earlier plans so this preparation starts without measured ones.
    forgetWisdom();
    drainUpgradeQueue();
    {
        World world;
        ZuroProcessor processor(world.environment());
        processor.setOrder(1);
        processor.setInput("DAW");
        prepare(processor, 48000.0, 256);
        EXPECT_TRUE(FFTPlanCache::planned(analysisLength));
        EXPECT_FALSE(FFTPlanCache::measured(analysisLength)) << "the preparation waited for a measurement";
        juce::AudioBuffer<float> buffer(89, 256);
        buffer.clear();
        juce::MidiBuffer midi;
        // A block of silence is enough to start the measurement.
        processor.processBlock(buffer, midi);
        EXPECT_TRUE(measuredWithin(analysisLength));
        processor.releaseResources();
    }
    // The file exists after the processor is gone, at the path the next load reads.
    EXPECT_TRUE(std::filesystem::is_regular_file(cache.path() / "orbiphon" / "fftw-wisdom"));
}

// --- failures -----------------------------------------------------------------------------------

TEST(ZuroProcessor, AChainThatCannotBeBuiltLeavesTheSelectionSilenceAndARetryAtTheNextPreparation)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setOrder(-1);
    processor.setInput("DAW");
    // From here on every chain build fails, including the one prepare attempts.
    world.failBuilding = true;
    prepare(processor, 48000.0, 64);  // nothing escapes
    EXPECT_EQ(Access::chain(processor), nullptr);
    EXPECT_EQ(processor.getInput(), "DAW");
    juce::MidiBuffer midi;
    auto buffer = hostBlock(89, 64);
    processor.processBlock(buffer, midi);
    // With no chain, the output is silent.
    EXPECT_EQ(buffer.getMagnitude(0, 0, 64), 0.0f);

    // The order is stored even though its rebuild fails.
    processor.setOrder(2);  // fails again, from a setter
    EXPECT_EQ(processor.getOrder(), 2);
    EXPECT_EQ(Access::chain(processor), nullptr);

    world.failBuilding = false;
    // With building allowed again, a changed order on the prepared processor builds a chain. The
    // raw chain at gain 1 then returns the host sample unchanged.
    processor.setOrder(-1);
    ASSERT_NE(Access::chain(processor), nullptr);
    buffer = hostBlock(89, 64);
    processor.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getSample(5, 7), hostSample(5, 7));
}

// Prepares only when allowed: its preparation fails halfway.
class RefusingChain : public PluginRawInputRaw {
public:
    // The base preparation runs before the throw, so the failure comes after a partial
    // preparation.
    void prepare(AudioNodeBase* caller) override
    {
        PluginRawInputRaw::prepare(caller);
        if (refuse) throw std::runtime_error("refused");
    }
    // Shared by all instances. The test sets it back to true at its end, so the next run starts
    // refusing again.
    static inline bool refuse = true;
};

TEST(ZuroProcessor, AChainFailingItsPreparationIsDroppedAndTheSinkStaysPreparedAlone)
{
    World world;
    auto environment = world.environment();
    // Order 3 always gets a RefusingChain, whatever the kind. Every other order gets the standard
    // chain.
    environment.buildChain = [](ChainKind kind, int order, ParPool& pool) -> std::unique_ptr<PluginProc> {
        if (order == 3) return std::make_unique<RefusingChain>();
        return ZuroProcessor::standardChain(kind, order, pool);
    };
    ZuroProcessor processor(std::move(environment));
    processor.setOrder(-1);
    processor.setInput("DAW");
    prepare(processor, 48000.0, 64);
    ASSERT_NE(Access::chain(processor), nullptr);

    processor.setOrder(3);  // the rebuild's preparation throws inside the setter
    EXPECT_EQ(processor.getOrder(), 3);
    // The throwing chain is dropped, the order is kept, and the processor stays prepared.
    EXPECT_EQ(Access::chain(processor), nullptr);
    EXPECT_TRUE(Access::prepared(processor));
    juce::MidiBuffer midi;
    auto buffer = hostBlock(89, 64);
    processor.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(0, 0, 64), 0.0f);

    RefusingChain::refuse = false;
    // With no chain, preparing in the same format builds anew, whereas a kept chain would be
    // reused.
    prepare(processor, 48000.0, 64);  // no chain: the preparation builds again
    EXPECT_NE(Access::chain(processor), nullptr);
    buffer = hostBlock(89, 64);
    processor.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getSample(5, 7), hostSample(5, 7));
    RefusingChain::refuse = true;
}

TEST(ZuroProcessor, RunningOutOfMemoryAnywhereInARebuildLeavesTheSelectionAndAProcessorThatRecovers)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setOrder(-1);
    processor.setInput("DAW");
    prepare(processor, 48000.0, 256);
    juce::MidiBuffer midi;
    int round = 0;
    // The orders cycle 2, 3, -1, so each round changes the order from the previous one and forces
    // a rebuild.
    const std::array<int, 3> orders{2, 3, -1};
    // The skip counts spread the failing allocation from the first allocation to well into a
    // rebuild.
    for (const std::size_t skip : {0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 2584, 4181,
                                   6765, 10946, 17711}) {
        const int order = orders[static_cast<std::size_t>(round++) % orders.size()];
        bool struck = false;
        {
            AllocationFailure failure(skip);
            processor.setOrder(order);  // nothing escapes
            // Recorded before the failure object ends, because counts beyond the rebuild's
            // allocations never strike.
            struck = failure.struck();
        }
        EXPECT_EQ(processor.getOrder(), order) << "allocation " << skip;
        PluginProc* chain = Access::chain(processor);
        // A chain may be missing if an allocation failed. If one exists, it must be the kind the
        // selection asks for.
        if (chain != nullptr) {
            EXPECT_STREQ(nameOf(kindOf(chain)), nameOf(chooseChain("DAW", order, 48000.0, 256)));
        }
        auto buffer = hostBlock(89, 256);
        processor.processBlock(buffer, midi);
        // Whatever happened, processing must still yield finite output.
        for (int c = 0; c < 89; ++c) ASSERT_TRUE(std::isfinite(buffer.getMagnitude(c, 0, 256))) << skip;

        // The next preparation builds what the selection asks for.
        prepare(processor, 48000.0, 256);
        EXPECT_STREQ(nameOf(kindOf(Access::chain(processor))), nameOf(chooseChain("DAW", order, 48000.0, 256)))
            << "allocation " << skip << (struck ? " failed" : " was not reached");
        // Runs the round's refreshes so they do not pile up across rounds.
        world.runPosted();
    }
}

// --- posted calls and the editor ----------------------------------------------------------------

TEST(ZuroProcessor, CallsPostedBeforeTheProcessorDiedDoNothingAfterwards)
{
    World world;
    {
        ZuroProcessor processor(world.environment());
        processor.setInput("DAW");
        prepare(processor, 48000.0, 64);
        processor.setOrder(2);
        processor.setGain(0.5f);
        // More than three calls are pending: the construction refreshes, the input, order and gain
        // refreshes, and the graph updates.
        ASSERT_GT(world.pending(), 3u);
    }
    // The pending calls run only after the processor is destroyed and must do nothing with it.
    EXPECT_GT(world.runPosted(), 3u);  // under ASan a touch of the dead processor fails here
}

}  // namespace
}  // namespace tavrin::test
