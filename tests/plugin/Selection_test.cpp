/*
 * Checks the three selection rules: which input names pick the hardware input, which processing
 * chain an input, an order and a host block give, and which order startup takes for a given number
 * of outputs. Each case table runs entry by entry and prints the case on failure.
 */
#include "plugin/Selection.h"

#include <gtest/gtest.h>

namespace tavrin::test {
namespace {

TEST(Selection, OnlyDeviceNamesSelectTheHardwareInput)
{
    EXPECT_FALSE(useHardwareInput("DAW"));
    EXPECT_FALSE(useHardwareInput("none"));
    EXPECT_FALSE(useHardwareInput("DAW ambisonic"));
    EXPECT_TRUE(useHardwareInput("orbiphon 1a2b3c"));
    EXPECT_TRUE(useHardwareInput("daw"));  // exact, case-sensitive comparison
}

struct ChainCase {
    const char* input;
    int order;
    double rate;
    int block;
    ChainKind expected;
};

// Order -1 gives a raw chain. For an array, a block lasting at least 4 ms picks the Zuro2 chain
// and a shorter one picks the Pre2 chain: 192 frames at 48000 Hz is exactly 4 ms, and 176 frames
// at 44100 Hz is about 3.99 ms. A zero rate counts as no duration. The DAW input takes Zuro2
// whatever the block.
TEST(Selection, TheChainFollowsInputOrderAndTheHostBlockDuration)
{
    const char* array = "orbiphon 1a2b3c";
    const ChainCase cases[] = {
        {"DAW", -1, 48000.0, 256, ChainKind::pluginRawInputRaw},
        {"DAW", 5, 48000.0, 256, ChainKind::pluginRawInputZuro2},
        {"DAW", 1, 0.0, 0, ChainKind::pluginRawInputZuro2},
        {array, -1, 48000.0, 64, ChainKind::hardwareInputRaw},
        {array, 3, 48000.0, 192, ChainKind::hardwareInputZuro2},  // exactly 4 ms
        {array, 3, 48000.0, 191, ChainKind::hardwareInputZuroPre2},
        {array, 5, 44100.0, 176, ChainKind::hardwareInputZuroPre2},  // 3.99 ms
        {array, 5, 44100.0, 177, ChainKind::hardwareInputZuro2},
        {array, 5, 88200.0, 352, ChainKind::hardwareInputZuroPre2},
        {array, 5, 96000.0, 384, ChainKind::hardwareInputZuro2},
        {array, 5, 0.0, 0, ChainKind::hardwareInputZuroPre2},  // no duration
        {"none", 5, 48000.0, 256, ChainKind::none},
        {"DAW ambisonic", 5, 48000.0, 256, ChainKind::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseChain(c.input, c.order, c.rate, c.block), c.expected)
            << c.input << " order " << c.order << ", " << c.block << " frames at " << c.rate << " Hz";
}

TEST(Selection, TheStartupOrderIsTheLargestThatFitsTheOutputs)
{
    const std::pair<int, int> cases[] = {{0, 1},  {4, 1},  {8, 1},  {9, 2},  {15, 2}, {16, 3}, {24, 3},
                                         {25, 4}, {35, 4}, {36, 5}, {64, 5}, {84, -1}, {89, 5}, {200, 5}};
    for (const auto& [outputs, order] : cases) EXPECT_EQ(startupOrder(outputs), order) << outputs << " outputs";
}

}  // namespace
}  // namespace tavrin::test
