// orbiphon-lv2-state: the plug-in's persisted state through the built LV2 binary.
//
//   orbiphon-lv2-state roundtrip LV2_DIR URI
//     Loads the plug-in in-process through the framework's LV2 hosting and, for every order,
//     several gains and names (UTF-8 among them), restores a state carrying that selection and
//     saves it again: the saved chunk must be byte for byte the restored one. A damaged chunk
//     must leave the saved state as it was. Exit 0 when all hold.
//   orbiphon-lv2-state statedir DIR URI ORDER GAIN INPUT
//     Writes an LV2 state directory (manifest.ttl, state.ttl) carrying that selection, as a
//     host saves one; `jalv -l DIR` loads it.
//
// A plug-in built with the framework keeps its chunk in the LV2 state as the string property
// "<URI>:StateString", in the framework's base-64 form.

#include "plugin/StateChunk.h"
#include "tools/harness/MessageThread.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

juce::String stateKey(const juce::String& uri) { return "<" + uri + ":StateString>"; }

// The quoted value of the chunk property in a saved preset: [begin, end) of its text.
std::optional<juce::Range<int>> chunkValueIn(const juce::String& preset, const juce::String& uri)
{
    const int key = preset.indexOf(stateKey(uri));
    if (key < 0) return std::nullopt;
    const int open = preset.indexOfChar(key + stateKey(uri).length(), '"');
    if (open < 0) return std::nullopt;
    const int close = preset.indexOfChar(open + 1, '"');
    if (close < 0) return std::nullopt;
    return juce::Range<int>(open + 1, close);
}

std::optional<juce::MemoryBlock> chunkOf(const juce::MemoryBlock& preset, const juce::String& uri)
{
    const auto text = preset.toString();
    const auto range = chunkValueIn(text, uri);
    if (!range) return std::nullopt;
    juce::MemoryBlock chunk;
    if (!chunk.fromBase64Encoding(text.substring(range->getStart(), range->getEnd()))) return std::nullopt;
    return chunk;
}

std::optional<juce::MemoryBlock> withChunk(const juce::MemoryBlock& preset, const juce::String& uri, const juce::MemoryBlock& chunk)
{
    const auto text = preset.toString();
    const auto range = chunkValueIn(text, uri);
    if (!range) return std::nullopt;
    const auto replaced = text.replaceSection(range->getStart(), range->getLength(), chunk.toBase64Encoding());
    return juce::MemoryBlock(replaced.toRawUTF8(), replaced.getNumBytesAsUTF8());
}

juce::MemoryBlock chunkFor(const tavrin::Selection& selection)
{
    juce::MemoryBlock chunk;
    tavrin::writeStateChunk(chunk, selection);
    return chunk;
}

std::string describe(const tavrin::Selection& selection)
{
    return "order " + std::to_string(selection.order) + ", gain " + std::to_string(selection.gain) + ", input \"" +
           selection.input + "\"";
}

int roundTrip(const juce::String& lv2Dir, const juce::String& uri)
{
    const tavrin::harness::MessageThread messageThread;
    juce::LV2PluginFormat format;
    (void) format.searchPathsForPlugins(juce::FileSearchPath(lv2Dir), true, false);
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, uri);
    if (types.isEmpty()) {
        std::cerr << "no LV2 plug-in with URI " << uri << '\n';
        return 1;
    }
    juce::String error;
    const auto plugin = format.createInstanceFromDescription(*types[0], 48000.0, 256, error);
    if (plugin == nullptr) {
        std::cerr << "cannot load the plug-in: " << error << '\n';
        return 1;
    }

    int failures = 0;
    int checked = 0;
    for (const int order : {-1, 1, 2, 3, 4, 5})
        for (const float gain : {0.0f, 0.001f, 0.5f, 1.0f, 7.25f})
            for (const char* input : {"DAW", "none", "orbiphon 1a2b3c", "Mikrofon «Süd» 北 🎤"}) {
                const tavrin::Selection selection{order, gain, input};
                juce::MemoryBlock preset;
                plugin->getStateInformation(preset);
                const auto chunk = chunkFor(selection);
                const auto restored = withChunk(preset, uri, chunk);
                if (!restored) {
                    std::cerr << "the saved state carries no chunk\n";
                    return 1;
                }
                plugin->setStateInformation(restored->getData(), static_cast<int>(restored->getSize()));
                juce::MemoryBlock saved;
                plugin->getStateInformation(saved);
                const auto held = chunkOf(saved, uri);
                ++checked;
                if (!held || *held != chunk) {
                    std::cerr << "not kept: " << describe(selection) << '\n';
                    ++failures;
                }
            }

    // A damaged chunk (an order the plug-in has not) leaves the state as it was.
    juce::MemoryBlock before;
    plugin->getStateInformation(before);
    auto damaged = chunkFor({2, 1.0f, "DAW"});
    static_cast<char*>(damaged.getData())[4] = 9;
    if (const auto restored = withChunk(before, uri, damaged)) {
        plugin->setStateInformation(restored->getData(), static_cast<int>(restored->getSize()));
        juce::MemoryBlock after;
        plugin->getStateInformation(after);
        if (chunkOf(after, uri) != chunkOf(before, uri)) {
            std::cerr << "a damaged chunk changed the state\n";
            ++failures;
        }
    }
    std::cout << "state round trip: " << checked << " selections, " << failures << " not kept\n";
    return failures == 0 ? 0 : 1;
}

int writeStateDirectory(const juce::File& directory, const juce::String& uri, const tavrin::Selection& selection)
{
    if (!directory.createDirectory()) {
        std::cerr << "cannot create " << directory.getFullPathName() << '\n';
        return 1;
    }
    const juce::String manifest = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                  "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                  "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
                                  "<state.ttl>\n\ta pset:Preset ;\n\tlv2:appliesTo <" +
                                  uri + "> ;\n\trdfs:seeAlso <state.ttl> .\n";
    const juce::String state = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                               "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                               "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
                               "<>\n\ta pset:Preset ;\n\tlv2:appliesTo <" +
                               uri + "> ;\n\tstate:state [\n\t\t" + stateKey(uri) + " \"" +
                               chunkFor(selection).toBase64Encoding() + "\"\n\t] .\n";
    if (!directory.getChildFile("manifest.ttl").replaceWithText(manifest) ||
        !directory.getChildFile("state.ttl").replaceWithText(state)) {
        std::cerr << "cannot write the state files\n";
        return 1;
    }
    return 0;
}

void printUsage()
{
    std::cerr << "usage: orbiphon-lv2-state roundtrip LV2_DIR URI\n"
                 "       orbiphon-lv2-state statedir DIR URI ORDER GAIN INPUT\n";
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<juce::String> arguments(argv + 1, argv + argc);
    if (arguments.size() == 3 && arguments[0] == "roundtrip") return roundTrip(arguments[1], arguments[2]);
    if (arguments.size() == 6 && arguments[0] == "statedir") {
        const tavrin::Selection selection{arguments[3].getIntValue(), arguments[4].getFloatValue(),
                                          arguments[5].toStdString()};
        return writeStateDirectory(juce::File::getCurrentWorkingDirectory().getChildFile(arguments[1]), arguments[2],
                                   selection);
    }
    printUsage();
    return 2;
}
