// The window beside a running host: setters called from a host thread while the window is open,
// and the window opened and closed again and again while the audio thread runs. The message
// loop runs on a thread of its own, as in a host.

#include "EditorRig.h"

#include "tools/harness/MessageThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <random>
#include <thread>

namespace tavrin::test {
namespace {

using Access = EditorTestAccess;

using harness::onMessageThread;

// Lets the message thread handle what is queued now and whatever that queues in turn.
void settle()
{
    for (int round = 0; round < 4; ++round) onMessageThread([] {});
}

TEST(EditorBesideAHost, SetterBurstsFromAHostThreadEndWithTheWindowShowingTheProcessorsState)
{
    harness::MessageThread messageThread;
    FakeArrays arrays;
    arrays.set({"orbiphon 1a2b3c", "orbiphon 4d5e6f"});
    auto processor = makeProcessor(busesOf(89, 89), arrays);
    std::unique_ptr<EditorComponent> editor;
    onMessageThread([&] { editor = openEditor(*processor); });

    const auto seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    const char* inputs[] = {"DAW", "none", "orbiphon 1a2b3c", "orbiphon 4d5e6f", "orbiphon gone", ""};
    const int orders[] = {-1, 1, 2, 3, 4, 5};
    for (int burst = 0; burst < 20; ++burst) {
        std::thread host([&, burstSeed = seed + static_cast<unsigned>(burst)] {
            std::mt19937 random(burstSeed);
            for (int call = 0; call < 100; ++call) {
                switch (random() % 3) {
                case 0: processor->setInput(inputs[random() % std::size(inputs)]); break;
                case 1: processor->setOrder(orders[random() % std::size(orders)]); break;
                default: processor->setGain(std::uniform_real_distribution<float>(0.0f, 40.0f)(random)); break;
                }
            }
        });
        host.join();
        settle();
        onMessageThread([&] {
            const auto& box = Access::inputBox(*editor);
            const std::string input = processor->getInput();
            EXPECT_EQ(shownText(box).toStdString(), input);
            EXPECT_EQ(box.getSelectedId() == 0, input == "none" || input == "orbiphon gone") << input;
            EXPECT_EQ(Access::orderBox(*editor).getSelectedId(), processor->getOrder());
            // The slider's range and 0.1 dB grid.
            const double db = std::clamp(EditorComponent::gainToSliderDb(processor->getGain()), -30.0, 50.0);
            EXPECT_NEAR(Access::gainSlider(*editor).getValue(), std::round(db * 10.0) / 10.0, 1e-9)
                << processor->getGain();
        });
    }
    onMessageThread([&] { editor.reset(); });
}

TEST(EditorBesideAHost, OpensAndClosesFiftyTimesWhileAudioRuns)
{
    harness::MessageThread messageThread;
    FakeArrays arrays;
    auto processor = makeProcessor(busesOf(89, 89), arrays);
    processor->setOrder(1);
    processor->setInput("DAW");
    constexpr int blockFrames = 256;
    processor->prepareToPlay(48000.0, blockFrames);

    std::atomic<bool> running{true};
    std::atomic<long> blocks{0};
    std::atomic<long> badSamples{0};
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(89, blockFrames);
        juce::MidiBuffer midi;
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        while (running.load()) {
            for (int c = 0; c < 89; ++c)
                for (int f = 0; f < blockFrames; ++f) buffer.setSample(c, f, noise(random));
            processor->processBlock(buffer, midi);
            for (int c = 0; c < 89; ++c)
                for (int f = 0; f < blockFrames; ++f) badSamples += std::isfinite(buffer.getSample(c, f)) ? 0 : 1;
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The host changes the gain now and then, so refreshes reach windows that are closing.
    std::thread host([&] {
        for (int i = 0; running.load(); ++i) {
            processor->setGain(i % 2 == 0 ? 0.5f : 1.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    for (int round = 0; round < 50; ++round) {
        onMessageThread([&] {
            // Owned by the processor's active-editor slot until the next call closes it.
            auto* editor = openEditor(*processor).release();
            ASSERT_NE(editor, nullptr);
            editor->addToDesktop(0);
            editor->setVisible(true);
            (void)snapshot(*editor);
        });
        onMessageThread([&] {
            EXPECT_NE(processor->getActiveEditor(), nullptr);
            delete processor->getActiveEditor();
        });
    }
    running.store(false);
    host.join();
    audio.join();
    settle();
    EXPECT_EQ(processor->getActiveEditor(), nullptr);
    EXPECT_GT(blocks.load(), 0);
    EXPECT_EQ(badSamples.load(), 0);
    processor->releaseResources();
}

}  // namespace
}  // namespace tavrin::test
