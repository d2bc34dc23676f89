// The plug-in's chunk inside a hosted LV2 plug-in's preset: what the render command restores
// must reach the plug-in byte for byte, and the rest of the preset must stay as it was.

#include "plugin/StateChunk.h"
#include "tools/harness/Lv2StateChunk.h"

#include <gtest/gtest.h>

namespace tavrin::test {
namespace {

// As the framework's LV2 hosting saves a plug-in without state of its own.
const char* const savedPreset = R"(<https://tavrin-audio.invalid/plugins/orbiphon/savedState>
	a pset:Preset ;
	lv2:appliesTo <https://tavrin-audio.invalid/plugins/orbiphon> ;
	lv2:port [
		lv2:symbol "enabled" ;
		pset:value 1.0
	] ;
	state:state [
		<https://tavrin-audio.invalid/plugins/orbiphon:StateString> "0."
	] .
)";

juce::MemoryBlock block(const juce::String& text) { return {text.toRawUTF8(), text.getNumBytesAsUTF8()}; }

TEST(Lv2StateChunk, AChunkPutIntoAPresetComesOutByteForByteAndTheRestStays)
{
    for (const Selection& selection : {Selection{}, Selection{.order = -1, .gain = 0.25f, .input = "orbiphon 1a2b3c"},
                                       Selection{.order = 3, .gain = 2.0f, .input = "Mikrofon \xc3\xbc\xe2\x82\xac"}}) {
        juce::MemoryBlock chunk;
        writeStateChunk(chunk, selection);
        const auto preset = harness::withPluginChunk(block(savedPreset), chunk);
        ASSERT_TRUE(preset.has_value());
        const auto back = harness::pluginChunkOf(*preset);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, chunk) << selection.input;
        EXPECT_EQ(readStateChunk(back->getData(), static_cast<int>(back->getSize())), selection);

        // Only the literal changed: the text before and after it is the saved one.
        const auto text = preset->toString();
        const juce::String saved(savedPreset);
        EXPECT_TRUE(text.startsWith(saved.upToFirstOccurrenceOf("\"0.\"", false, false) + "\""));
        EXPECT_TRUE(text.endsWith("\"" + saved.fromFirstOccurrenceOf("\"0.\"", false, false)));
    }
}

TEST(Lv2StateChunk, APresetWithoutTheChunkPropertyYieldsNothing)
{
    const auto preset = block("<urn:x> a pset:Preset ;\n\tlv2:appliesTo <urn:y> .\n");
    EXPECT_FALSE(harness::pluginChunkOf(preset).has_value());
    EXPECT_FALSE(harness::withPluginChunk(preset, block("abc")).has_value());
    // An empty saved chunk ("0.") is a chunk of no bytes, not a missing one.
    const auto empty = harness::pluginChunkOf(block(savedPreset));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->getSize(), 0u);
}

}  // namespace
}  // namespace tavrin::test
