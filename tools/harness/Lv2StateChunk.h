#pragma once
// The plug-in's own state chunk inside the state of a hosted LV2 plug-in. The framework's LV2
// hosting saves and restores a plug-in's state as an LV2 preset in Turtle; a plug-in built
// with the framework keeps its chunk there as one string property, "<plug-in URI>:StateString",
// in the framework's base-64 form. A host restoring a project hands that chunk to the
// plug-in's setStateInformation unchanged; these functions put a chunk into such a preset and
// take it out again.

#include <juce_core/juce_core.h>

#include <optional>

namespace tavrin::harness {

// `preset` (as getStateInformation of the hosted plug-in returns it) with the chunk property
// set to `chunk`; nothing when the preset has no chunk property.
[[nodiscard]] std::optional<juce::MemoryBlock> withPluginChunk(const juce::MemoryBlock& preset,
                                                              const juce::MemoryBlock& chunk);

// The chunk a preset carries; nothing when it has no chunk property.
[[nodiscard]] std::optional<juce::MemoryBlock> pluginChunkOf(const juce::MemoryBlock& preset);

}  // namespace tavrin::harness
