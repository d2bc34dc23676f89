/*
 * Tests the state chunk that writeStateChunk writes and readStateChunk reads back: the exact bytes
 * of the defaults, appending to a block, round trips, bytes after the name's terminator, and
 * refusal of damaged or random input. The damage cases patch fields in place, so they rely on the
 * layout of a good chunk: a four-byte marker, the order at offset 4, the gain as a little-endian
 * float at offset 8, then the input name from offset 12 up to a zero terminator.
 */
#include "plugin/StateChunk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <vector>

namespace tavrin::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Serialises into a fresh block and copies its bytes out, so the tests compare plain byte vectors.
Bytes chunkOf(const Selection& selection)
{
    juce::MemoryBlock block;
    writeStateChunk(block, selection);
    const auto* data = static_cast<const std::uint8_t*>(block.getData());
    return {data, data + block.getSize()};
}

std::optional<Selection> read(const Bytes& bytes)
{
    // The reader takes a pointer and an int length, so an empty vector passes a length of zero.
    return readStateChunk(bytes.data(), static_cast<int>(bytes.size()));
}

TEST(StateChunk, TheDefaultsGiveTheSeventeenKnownBytes)
{
    const Bytes expected{0x02, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x80, 0x3F, 0x6E, 0x6F, 0x6E, 0x65, 0x00};
    EXPECT_EQ(chunkOf(Selection{}), expected);
}

TEST(StateChunk, RawOrderIsWrittenAsMinusOne)
{
    const auto bytes = chunkOf({.order = -1, .gain = 1.0f, .input = "DAW"});
    // Bytes 4 to 7 hold the order, and -1 is written as its two's-complement bit pattern.
    EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(StateChunk, WritingAppendsToWhatTheBlockHolds)
{
    juce::MemoryBlock block("xyz", 3);
    writeStateChunk(block, Selection{});
    // The 17 chunk bytes follow the 3 bytes already in the block, with the marker's first byte at
    // offset 3.
    ASSERT_EQ(block.getSize(), 3u + 17u);
    EXPECT_EQ(std::memcmp(block.getData(), "xyz", 3), 0);
    EXPECT_EQ(static_cast<const std::uint8_t*>(block.getData())[3], 0x02);
}

TEST(StateChunk, EverySelectionSurvivesTheRoundTrip)
{
    const std::string names[] = {"none", "DAW", "orbiphon 1a2b3c", "Mikrofonanordnung Süd", "球形阵列 ✓", "𝄞 array"};
    const float gains[] = {0.0f, 0.03162f, 1.0f, 3.5f, 316.2f};
    // Every valid order, from raw -1 through 5, is crossed with gains from silence up to 316.2,
    // just under the refused 316.3, and with names in multi-byte UTF-8, including a four-byte
    // sequence.
    for (const int order : {-1, 1, 2, 3, 4, 5})
        for (const float gain : gains)
            for (const auto& name : names) {
                const Selection selection{order, gain, name};
                EXPECT_EQ(read(chunkOf(selection)), selection) << order << ' ' << gain << ' ' << name;
            }
}

TEST(StateChunk, BytesAfterTheTerminatorAreIgnored)
{
    auto bytes = chunkOf({.order = 3, .gain = 2.0f, .input = "DAW"});
    bytes.insert(bytes.end(), {'j', 'u', 'n', 'k', 0xFF});
    EXPECT_EQ(read(bytes), (Selection{3, 2.0f, "DAW"}));
}

struct Damage {
    const char* what;
    Bytes bytes;
};

Bytes with(const Bytes& base, std::size_t offset, std::initializer_list<std::uint8_t> patch)
{
    Bytes out = base;
    std::copy(patch.begin(), patch.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    return out;
}

Bytes floatBytes(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 24)};
}

Bytes withGain(const Bytes& base, float gain)
{
    Bytes out = base;
    const auto bits = floatBytes(gain);
    std::copy(bits.begin(), bits.end(), out.begin() + 8);
    return out;
}

TEST(StateChunk, ADamagedChunkIsRefusedAsAWhole)
{
    const auto good = chunkOf({.order = 2, .gain = 0.5f, .input = "orbiphon 00ff00"});
    Bytes unterminated = good;
    unterminated.pop_back();
    const Bytes header{0x02, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F};
    // Builds a name of maxInputNameBytes + 1 bytes of 'a' plus a terminator, placed after the same
    // twelve bytes that open the default chunk, so the length is the only thing wrong.
    Bytes longName(header.size() + maxInputNameBytes + 2, 'a');
    std::copy(header.begin(), header.end(), longName.begin());
    longName.back() = 0;
    // Each entry breaks one thing and must yield no selection at all: truncation at each field, a
    // wrong marker, orders outside -1 and 1 to 5, gains that are not finite, negative or above
    // 316.2, an over-long name, and malformed UTF-8 in the name.
    const std::vector<Damage> cases{
        {"empty", {}},
        {"shorter than the marker", {0x02, 0x00, 0x01}},
        {"marker only", {0x02, 0x00, 0x01, 0x00}},
        {"cut inside the order", Bytes(good.begin(), good.begin() + 6)},
        {"cut before the name", Bytes(good.begin(), good.begin() + 12)},
        {"name without terminator", unterminated},
        {"another marker", with(good, 0, {0x03, 0x00, 0x01, 0x00})},
        {"order 0", with(good, 4, {0x00, 0x00, 0x00, 0x00})},
        {"order 6", with(good, 4, {0x06, 0x00, 0x00, 0x00})},
        {"order -2", with(good, 4, {0xFE, 0xFF, 0xFF, 0xFF})},
        {"NaN gain", withGain(good, std::numeric_limits<float>::quiet_NaN())},
        {"infinite gain", withGain(good, std::numeric_limits<float>::infinity())},
        {"negative gain", withGain(good, -0.5f)},
        {"gain above +50 dB", withGain(good, 316.3f)},
        {"absurd gain", withGain(good, 1e30f)},
        {"name longer than any device name", longName},
        {"stray continuation byte", with(good, 12, {0x80})},
        {"overlong encoding", with(good, 12, {0xC0, 0xAF})},
        {"surrogate", with(good, 12, {0xED, 0xA0, 0x80})},
        {"lead byte cut by the terminator", with(good, good.size() - 2, {0xE2})},
    };
    for (const auto& damage : cases) EXPECT_FALSE(read(damage.bytes).has_value()) << damage.what;
    // A null pointer with a nonzero length is refused, and so is a negative length.
    EXPECT_FALSE(readStateChunk(nullptr, 17).has_value());
    EXPECT_FALSE(readStateChunk(good.data(), -1).has_value());
}

TEST(StateChunk, RandomChunksAreReadSafelyAndOnlyValidOnesAccepted)
{
    // Uses a fresh seed on each run and prints it, so a failing run can be repeated.
    const auto seed = std::random_device{}();
    std::cout << "seed " << seed << '\n';
    std::mt19937 random(seed);
    const auto good = chunkOf({.order = 4, .gain = 1.5f, .input = "orbiphon abcdef"});
    std::size_t accepted = 0;
    for (int i = 0; i < 100000; ++i) {
        Bytes bytes;
        if (i % 2 == 0) {
            // Mutations of a good chunk reach the deeper checks.
            bytes = good;
            const int flips = 1 + static_cast<int>(random() % 3);
            for (int f = 0; f < flips; ++f) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
            // The cut length runs from 0 to three bytes past the end, so a chunk may lose its tail
            // or gain zero bytes.
            bytes.resize(random() % (bytes.size() + 4));
        } else {
            bytes.resize(random() % 40);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        }
        const auto selection = read(bytes);
        if (!selection) continue;
        ++accepted;
        // Any accepted chunk must hold a valid order and a finite, non-negative gain, and must
        // write and read back unchanged.
        ASSERT_TRUE(isValidOrder(selection->order));
        ASSERT_TRUE(std::isfinite(selection->gain) && selection->gain >= 0.0f);
        ASSERT_EQ(read(chunkOf(*selection)), selection);
    }
    // At least one input must have been accepted, so the checks above actually ran.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace tavrin::test
