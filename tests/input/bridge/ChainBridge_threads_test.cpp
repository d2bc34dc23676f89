// The host-fed ambisonic chain behind the plug-in's host bridge: the bridge starts its prepare and
// release floods at its sink, downstream of the chain's ThreadFilter, while the worker still has
// blocks queued; and the host's audio thread keeps calling while another thread prepares and
// releases.

#include "plugin/BridgeFixture.h"

#include "graph/ParPool.h"
#include "input/PluginRawInputZuro2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrin::test {
namespace {

constexpr int capsules = 84;

TEST(ChainBridgeThreads, ReleaseAndPrepareFromTheBridgeRightAfterQueuingBlocksNeverRaceTheWorker)
{
    ParPool pool(64, 2);
    BridgeProcessor bridge(capsules, 16);
    PluginRawInputZuro2 chain(3, &pool);
    bridge.wire(chain);
    juce::AudioBuffer<float> block = hostBlock(capsules, 64);
    juce::MidiBuffer midi;
    for (int cycle = 0; cycle < 40; ++cycle) {
        bridge.prepare(48000.0, cycle % 2 == 0 ? 64 : 128);
        ASSERT_TRUE(chain.threadFilter.threadRunning());
        for (int i = 0; i < 6; ++i) {
            juce::AudioBuffer<float> copy(block);
            bridge.processBlock(copy, midi);
        }
        bridge.releaseResources();
    }
    bridge.prepare(48000.0, 512);
    EXPECT_FALSE(chain.threadFilter.threadRunning());
}

TEST(ChainBridgeThreads, TheHostThreadKeepsCallingWhilePreparationsAndReleasesComeAndGo)
{
    ParPool pool(64, 2);
    BridgeProcessor bridge(capsules, 4);
    PluginRawInputZuro2 chain(1, &pool);
    bridge.wire(chain);
    bridge.prepare(48000.0, 64);
    std::atomic<bool> running{true};
    std::thread host([&] {
        juce::AudioBuffer<float> block = hostBlock(capsules, 64);
        juce::MidiBuffer midi;
        while (running.load()) {
            bridge.processBlock(block, midi);
            std::this_thread::sleep_for(std::chrono::microseconds(1300));
        }
    });
    for (int cycle = 0; cycle < 30; ++cycle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
        if (cycle % 2 == 0)
            bridge.releaseResources();
        else
            bridge.prepare(48000.0, cycle % 4 == 1 ? 64 : 256);
    }
    running.store(false);
    host.join();
    bridge.releaseResources();
}

}  // namespace
}  // namespace tavrin::test
