// The processor's persisted state: what it writes, and what restoring a chunk does to the
// selection, the chain and the editor refreshes.

#include "ProcessorFixture.h"
#include "plugin/StateChunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <vector>

namespace tavrin::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes chunkOf(const Selection& selection)
{
    juce::MemoryBlock block;
    writeStateChunk(block, selection);
    const auto* data = static_cast<const std::uint8_t*>(block.getData());
    return {data, data + block.getSize()};
}

Bytes savedState(ZuroProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    const auto* data = static_cast<const std::uint8_t*>(block.getData());
    return {data, data + block.getSize()};
}

void restore(ZuroProcessor& processor, const Bytes& bytes)
{
    processor.setStateInformation(bytes.data(), static_cast<int>(bytes.size()));
}

// The default world lists no array, so the constructor's own selection is what gets written.
// Comparing the whole chunk byte for byte means that any change to the layout, the field order or
// the terminator fails here.
TEST(ZuroProcessorState, ANewProcessorWithoutArraySavesTheSeventeenKnownBytes)
{
    World world;
    ZuroProcessor processor(world.environment());
    const Bytes expected{0x02, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x6E, 0x6F, 0x6E, 0x65, 0x00};
    EXPECT_EQ(savedState(processor), expected);
}

TEST(ZuroProcessorState, EverySelectionSurvivesSavingAndRestoringIntoAnotherProcessor)
{
    World world;
    ZuroProcessor source(world.environment());
    ZuroProcessor target(world.environment());
    // Six orders, five gains and four names give 6 × 5 × 4 = 120 round trips into one target. Each
    // restore must therefore overwrite everything the previous one set. The cases include a zero
    // gain, a tiny gain and names with non-ASCII characters.
    for (const int order : {-1, 1, 2, 3, 4, 5})
        for (const float gain : {0.0f, 1e-6f, 0.5f, 1.0f, 3.98f})
            for (const std::string input : {"DAW", "none", "orbiphon 1a2b3c", "Mikrofon «Süd» 北 🎤"}) {
                source.setOrder(order);
                source.setGain(gain);
                source.setInput(input);
                restore(target, savedState(source));
                // The target is never prepared, so the restored selection is only stored. The
                // names come back exactly even though no array with such a name is attached.
                EXPECT_EQ(target.getSelection(), (Selection{order, gain, input})) << order << ' ' << gain << ' ' << input;
            }
}

TEST(ZuroProcessorState, RestoringANewOrderAndInputRebuildsOnceAndRefreshesEachPart)
{
    World world;
    ZuroProcessor processor(world.environment());
    // Starts from raw order and no input, prepared at 48 kHz with 128-frame blocks. The
    // construction-time posts are dropped so that only what the restore posts gets counted.
    processor.setOrder(-1);
    processor.setInput("none");
    prepare(processor, 48000.0, 128);
    world.dropPosted();
    const auto builds = Access::builds(processor);

    restore(processor, chunkOf({.order = 2, .gain = 0.5f, .input = "DAW"}));
    EXPECT_EQ(processor.getSelection(), (Selection{2, 0.5f, "DAW"}));
    // Order and input both change, yet there is exactly one build. The setter cases show one build
    // for each changed part, so a restore applies the selection as a whole rather than setter by
    // setter.
    EXPECT_EQ(Access::builds(processor), builds + 1);
    EXPECT_STREQ(nameOf(kindOf(Access::chain(processor))), nameOf(ChainKind::pluginRawInputZuro2));
    EXPECT_EQ(Access::chain(processor)->getGain(), 0.5f);
    // Order, input and gain refreshes and the graph update.
    EXPECT_EQ(world.runPosted(), 4u);

    // The same state again changes nothing.
    restore(processor, chunkOf({.order = 2, .gain = 0.5f, .input = "DAW"}));
    EXPECT_EQ(Access::builds(processor), builds + 1);
    // An identical chunk equals the current selection, so it triggers neither a rebuild nor a
    // single refresh.
    EXPECT_EQ(world.pending(), 0u);
}

TEST(ZuroProcessorState, AnEmptyNameRestoresAsNone)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setInput("DAW");
    // An empty name is mapped to "none", as setInput("") does, while the order in the same chunk
    // is still applied. The chunk is not rejected.
    restore(processor, chunkOf({.order = 3, .gain = 1.0f, .input = ""}));
    EXPECT_EQ(processor.getInput(), "none");
    EXPECT_EQ(processor.getOrder(), 3);
}

// Returns a copy of bytes with patch written from offset onwards. Nothing checks the bounds, so
// callers keep offset plus the patch length within the vector.
Bytes with(Bytes bytes, std::size_t offset, std::initializer_list<std::uint8_t> patch)
{
    std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return bytes;
}

TEST(ZuroProcessorState, ADamagedChunkChangesNothingBuildsNothingAndPostsNothing)
{
    const auto good = chunkOf({.order = 2, .gain = 0.5f, .input = "DAW"});
    Bytes unterminated = good;
    // Dropping the last byte removes the name's terminator, which is what the "name without
    // terminator" case feeds in.
    unterminated.pop_back();
    float nan = std::numeric_limits<float>::quiet_NaN();
    std::uint8_t nanBytes[4];
    // memcpy copies the float's native bytes, so the patch at the gain offset holds a real NaN.
    std::memcpy(nanBytes, &nan, 4);
    // Each case departs from a valid chunk in one way: truncation at several points, another
    // leading marker, an order outside the accepted range, a NaN or negative gain, or a name byte
    // that is not UTF-8.
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"empty", {}},
        {"marker only", {0x02, 0x00, 0x01, 0x00}},
        {"cut before the name", Bytes(good.begin(), good.begin() + 12)},
        {"name without terminator", unterminated},
        {"another marker", with(good, 0, {0x03, 0x00, 0x01, 0x00})},
        {"order 0", with(good, 4, {0x00, 0x00, 0x00, 0x00})},
        {"order 7", with(good, 4, {0x07, 0x00, 0x00, 0x00})},
        {"NaN gain", with(good, 8, {nanBytes[0], nanBytes[1], nanBytes[2], nanBytes[3]})},
        {"negative gain", with(good, 8, {0x00, 0x00, 0x80, 0xBF})},
        {"name not UTF-8", with(good, 12, {0xFF})},
    };
    World world;
    ZuroProcessor processor(world.environment());
    processor.setOrder(-1);
    processor.setInput("none");
    prepare(processor, 48000.0, 128);
    world.dropPosted();
    const auto before = processor.getSelection();
    // Each rejected chunk must leave both the selection and the build count untouched and post
    // nothing. Fields read before the bad one must not be applied either.
    const auto builds = Access::builds(processor);
    for (const auto& [what, bytes] : cases) {
        restore(processor, bytes);
        EXPECT_EQ(processor.getSelection(), before) << what;
        EXPECT_EQ(Access::builds(processor), builds) << what;
        EXPECT_EQ(world.pending(), 0u) << what;
    }
    // A null pointer with a positive size, and a valid pointer with a negative size, must also be
    // ignored.
    processor.setStateInformation(nullptr, 17);
    processor.setStateInformation(good.data(), -5);
    EXPECT_EQ(processor.getSelection(), before);
}

TEST(ZuroProcessorState, RandomChunksApplyWhollyOrNotAtAll)
{
    // The seed is printed so that a failing run can be repeated with it.
    const auto seed = std::random_device{}();
    std::cout << "seed " << seed << '\n';
    std::mt19937 random(seed);
    World world;
    ZuroProcessor processor(world.environment());
    const auto good = chunkOf({.order = 4, .gain = 1.5f, .input = "orbiphon abcdef"});
    for (int i = 0; i < 100000; ++i) {
        Bytes bytes = good;
        // One to three random bytes get random values. The length is then set anywhere from 0 to
        // size + 3, so longer chunks are padded with zero bytes.
        const int flips = 1 + static_cast<int>(random() % 3);
        for (int f = 0; f < flips; ++f) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        bytes.resize(random() % (bytes.size() + 4));
        const auto before = processor.getSelection();
        restore(processor, bytes);
        // readStateChunk serves as the oracle. If it rejects the bytes, the selection must stay as
        // before; otherwise it must equal the parsed one, with an empty name shown as "none".
        auto expected = readStateChunk(bytes.data(), static_cast<int>(bytes.size())).value_or(before);
        if (expected.input.empty()) expected.input = "none";
        ASSERT_EQ(processor.getSelection(), expected) << "chunk " << i;
        // Posted refreshes from accepted chunks are dropped every 1000 rounds, so the queue stays
        // bounded over 100000 rounds.
        if (i % 1000 == 0) world.dropPosted();
    }
}

}  // namespace
}  // namespace tavrin::test
