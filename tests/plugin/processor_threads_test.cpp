// The processor under load: the host's audio thread keeps calling back while the selection
// changes on the message thread and the host re-prepares on a thread of its own.

#include "ProcessorFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

constexpr double rate = 48000.0;

// Three threads share one processor: an audio thread calling processBlock, a host thread that
// re-prepares it, and this thread acting as the message thread. The test passes only if audio
// keeps flowing, no output sample is non-finite or above 100 in magnitude, and the end state
// matches the last selection.
TEST(ZuroProcessorThreads, RebuildsUnderLoadNeverStallTheAudioNorLetItGoWildAndEndOnTheSelection)
{
    World world;
    ZuroProcessor processor(world.environment());
    processor.setOrder(1);
    processor.setInput("DAW");
    prepare(processor, rate, 256);

    // The seed is printed so a failing run can be repeated. The audio thread uses it as is, the
    // message loop uses seed + 1 and the final render seed + 2.
    const std::uint32_t seed = std::random_device{}();
    std::cout << "seed " << seed << '\n';
    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<long> wildSamples{0};

    // Paced like a host: a sleep per block, block sizes from 1 to 256, noise cut from a table.
    std::thread audio([&] {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> frameCount(1, 256);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        // Each channel copies a slice of this table starting at a random offset below 4096 - 256.
        // Even a 256-frame block therefore stays inside it, and no noise has to be generated per
        // block.
        std::vector<float> table(4096);
        for (auto& sample : table) sample = noise(random);
        juce::AudioBuffer<float> buffer(89, 256);
        juce::MidiBuffer midi;
        while (!stop.load()) {
            const int frames = frameCount(random);
            // With avoidReallocating set, shrinking or regrowing up to 256 frames reuses the
            // storage made above. Resizing therefore costs no allocation on the audio thread.
            buffer.setSize(89, frames, false, false, true);
            for (int c = 0; c < 89; ++c)
                std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(random() % (table.size() - 256)), frames,
                            buffer.getWritePointer(c));
            processor.processBlock(buffer, midi);
            for (int c = 0; c < 89; ++c) {
                const float* samples = buffer.getReadPointer(c);
                for (int f = 0; f < frames; ++f)
                    if (!std::isfinite(samples[f]) || std::abs(samples[f]) > 100.0f) wildSamples.fetch_add(1);
            }
            blocks.fetch_add(1);
            // One millisecond per block paces the callbacks like a host instead of spinning. This
            // leaves the other threads room to interleave.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Now and then the host prepares again, at another block size every other time.
    std::thread host([&] {
        int round = 0;
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Even rounds prepare at 128 frames and odd rounds at 256. The block size in force at
            // the end depends on timing.
            processor.prepareToPlay(rate, round++ % 2 == 0 ? 128 : 256);
        }
    });

    // The message thread: the user toggles order and input, the posted refreshes run.
    const std::array<int, 4> orders{-1, -1, -1, 1};
    const std::array<std::string, 3> inputs{"DAW", arrayName, "none"};
    // Even iterations change the order and odd ones the input. The order array picks -1 three
    // times in four. Every seventh iteration also sets a gain: i % 5 gives 0 to 4, so 0.5 up to
    // 0.9.
    std::mt19937 random(seed + 1);
    for (int i = 0; i < 500; ++i) {
        if (i % 2 == 0)
            processor.setOrder(orders[random() % orders.size()]);
        else
            processor.setInput(inputs[random() % inputs.size()]);
        if (i % 7 == 0) processor.setGain(0.5f + 0.1f * static_cast<float>(i % 5));
        // Runs the refreshes the setters posted, as the message thread would, while audio and host
        // keep going.
        world.runPosted();
    }
    // The final selection is made while the other threads are still running. Its posted work runs
    // only after both are joined.
    processor.setOrder(2);
    processor.setInput("DAW");

    stop.store(true);
    host.join();
    audio.join();
    // No other thread touches the processor now, so this drains the last posted refreshes before
    // the state is checked.
    world.runPosted();

    EXPECT_GT(blocks.load(), 0);
    EXPECT_EQ(wildSamples.load(), 0);
    EXPECT_TRUE(Access::prepared(processor));
    // The expected chain is chosen at whichever block size the last prepare left, because that
    // size is timing-dependent.
    const int blockSize = Access::preparedBlock(processor);
    EXPECT_STREQ(nameOf(kindOf(Access::chain(processor))), nameOf(chooseChain("DAW", 2, rate, blockSize)));
    ASSERT_NE(Access::chain(processor), nullptr);
    EXPECT_EQ(Access::chain(processor)->getGain(), processor.getGain());

    // It still renders the selection.
    juce::AudioBuffer<float> buffer(89, blockSize);
    juce::MidiBuffer midi;
    double energy = 0.0;
    std::mt19937 noiseRandom(seed + 2);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int i = 0; i < 200; ++i) {
        for (int c = 0; c < 84; ++c)
            for (int f = 0; f < blockSize; ++f) buffer.setSample(c, f, noise(noiseRandom));
        processor.processBlock(buffer, midi);
        // Summing channel 0's RMS over 200 blocks shows the rebuilt chain still produces output.
        energy += buffer.getRMSLevel(0, 0, blockSize);
    }
    EXPECT_GT(energy, 0.0);
}

// The processor is destroyed on a host thread while another thread keeps running posted calls. The
// queued calls must then run without harm and leave nothing pending.
TEST(ZuroProcessorThreads, DestroyingTheProcessorOnAHostThreadLeavesPostedCallsHarmless)
{
    World world;
    auto processor = std::make_unique<ZuroProcessor>(world.environment());
    processor->setOrder(-1);
    processor->setInput("DAW");
    prepare(*processor, rate, 64);

    std::atomic<bool> stop{false};
    std::thread message([&] {
        while (!stop.load()) {
            world.runPosted();
            std::this_thread::yield();
        }
        // One more pass after stop drains anything posted before the flag was seen.
        world.runPosted();
    });
    // Each setGain here may post work that is still queued when the processor goes away.
    for (int i = 0; i < 200; ++i) processor->setGain(static_cast<float>(i % 3) * 0.25f);
    std::thread host([&] { processor.reset(); });
    host.join();
    stop.store(true);
    message.join();
    EXPECT_EQ(world.pending(), 0u);
}

}  // namespace
}  // namespace tavrin::test
