// Every plot window open on the real processor while a host thread rebuilds the chain
// (selection changes and re-preparations at other block lengths) and the host's audio thread
// keeps calling back: no plot may read a chain that a rebuild destroyed (ASan), and nothing the
// plots do may race with the audio side (TSan).
#include "editor/EditorComponent.h"

#include "MessageLoop.h"
#include "TestDisplay.h"
#include "editor/DebugMenu.h"
#include "plugin/ProcessorFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

namespace tavrin {

class EditorTestAccess {
public:
    static void choose(EditorComponent& editor, int item) { editor.onDebugMenuResult(item); }
};

namespace test {
namespace {

TEST(EditorPlotsThreads, AllPlotWindowsSurviveARebuildStormFromHostThreads)
{
    prepareTestDisplay();
    juce::ScopedJuceInitialiser_GUI framework;
    const auto seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    World world{{arrayName}};
    ZuroProcessor processor(world.environment());
    processor.setInput(arrayName);
    processor.setOrder(3);
    prepare(processor, 48000.0, 256);
    std::unique_ptr<EditorComponent> editor(dynamic_cast<EditorComponent*>(processor.createEditorIfNeeded()));
    ASSERT_NE(editor, nullptr);
    for (int item = plotSyncItem; item <= plotCPUItem; ++item) EditorTestAccess::choose(*editor, item);

    std::atomic<bool> stop{false};
    std::atomic<bool> hostDone{false};
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(89, 1024);
        juce::MidiBuffer midi;
        std::mt19937 random(seed);
        while (!stop.load()) {
            const int frames = 1 + static_cast<int>(random() % 1024);
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.01f * static_cast<float>(c % 7), frames);
            juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), frames);
            processor.processBlock(view, midi);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread host([&] {
        std::mt19937 random(seed + 1);
        const std::string inputs[] = {"DAW", arrayName, "none"};
        const int orders[] = {-1, 1, 3, 5};
        const int blocks[] = {64, 191, 192, 256, 512};
        for (int round = 0; round < 40; ++round) {
            switch (random() % 3) {
                case 0: processor.setInput(inputs[random() % 3]); break;
                case 1: processor.setOrder(orders[random() % 4]); break;
                // The rate stays: a host changes it only with its audio stopped.
                default: processor.prepareToPlay(48000.0, blocks[random() % 5]); break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 30));
        }
        hostDone = true;
    });
    // The message thread: the posted refreshes, the plots' timers and paints, and the menu.
    std::mt19937 random(seed + 2);
    const bool finished = runMessagesUntil(
        [&] {
            world.runPosted();
            if (random() % 50 == 0) EditorTestAccess::choose(*editor, 1 + static_cast<int>(random() % 8));
            return hostDone.load();
        },
        std::chrono::seconds(300));
    host.join();
    runMessagesFor(std::chrono::milliseconds(200));
    stop = true;
    audio.join();
    world.runPosted();
    EXPECT_TRUE(finished);
    editor.reset();
    world.runPosted();
}

}  // namespace
}  // namespace test
}  // namespace tavrin
