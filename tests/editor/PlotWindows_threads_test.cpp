// Plot windows open while host threads rebuild the graph and audio threads run it: the plots
// must never read a destroyed chain (ASan), nor race with the audio side (TSan).
#include "editor/PlotWindows.h"

#include "FakeGraph.h"
#include "MessageLoop.h"
#include "TestDisplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace tavrin::test {
namespace {

TEST(PlotWindowsThreads, AllWindowsSurviveARebuildStormWhileTheAudioSideWrites)
{
    prepareTestDisplay();
    juce::ScopedJuceInitialiser_GUI framework;
    const auto seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    auto graph = std::make_shared<FakeGraph>();
    std::array<std::unique_ptr<ComponentWindow>, plotKindCount> slots;
    {
        PlotWindows windows({&slots[0], &slots[1], &slots[2], &slots[3], &slots[4], &slots[5]}, graph);
        graph->rebuild(true, smallArrayState());
        for (std::size_t k = 0; k < plotKindCount; ++k) windows.open(static_cast<PlotKind>(k));

        std::atomic<bool> stop{false};
        std::atomic<int> posted{0};
        std::atomic<int> delivered{0};
        // A host thread rebuilding the chain (every kind of chain, and none) and posting the
        // windows' refresh to the message thread, as the processor does after a rebuild.
        std::thread host([&] {
            std::mt19937 random(seed);
            for (int round = 0; round < 200; ++round) {
                const int kind = static_cast<int>(random() % 5);
                if (kind == 4)
                    graph->removeChain();
                else
                    graph->rebuild((kind & 1) != 0, (kind & 2) != 0 ? smallArrayState(1 + random() % 3, 1 + static_cast<int>(random() % 4)) : nullptr);
                ++posted;
                juce::MessageManager::callAsync([&] {
                    windows.update();
                    ++delivered;
                });
                std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 3000));
            }
        });
        // An audio thread: only tries the graph lock, like the host callback; writes the event
        // log, the tracker's counters and the array state's matrices under its mutex.
        std::thread audio([&] {
            std::int64_t t = 0;
            while (!stop.load()) {
                {
                    std::unique_lock lock(graph->graphMutex, std::try_to_lock);
                    if (lock.owns_lock() && graph->chain != nullptr) {
                        if (auto* tracker = graph->chain->getBufferTracker()) tracker->requests.fetch_add(1);
                        if (auto zuro = graph->chain->getZuro()) {
                            const std::lock_guard frame(zuro->mutex);
                            auto& m = zuro->binMatrices;
                            for (std::size_t i = 0; i < m.storage.size(); ++i) m.storage[i] = static_cast<float>((t + static_cast<std::int64_t>(i)) % 7) / 7.0f;
                        }
                    }
                }
                const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
                graph->parPool.log.write({now, 0, static_cast<std::int32_t>(t % 3), EventLog::busy});
                graph->parPool.log.write({now + 1000, 0, static_cast<std::int32_t>(t % 3), EventLog::idle});
                ++t;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // The message thread meanwhile uses the menu: re-opens and closes windows, drops.
        std::mt19937 random(seed + 1);
        const bool finished = runMessagesUntil(
            [&] {
                const auto k = static_cast<PlotKind>(random() % plotKindCount);
                switch (random() % 40) {
                    case 0: windows.open(k); break;
                    case 1:
                        if (auto& slot = slots[static_cast<std::size_t>(k)]) slot->closeButtonPressed();
                        break;
                    case 2: windows.dropInput(); break;
                    case 3: windows.dropOutput(); break;
                    default: break;
                }
                return posted.load() == 200 && delivered.load() == 200;
            },
            std::chrono::seconds(120));
        host.join();
        stop = true;
        audio.join();
        EXPECT_TRUE(finished);

        // Quiet again: every open window shows the last chain's plots.
        graph->rebuild(true, nullptr);
        for (std::size_t k = 0; k < plotKindCount; ++k) windows.open(static_cast<PlotKind>(k));
        ASSERT_TRUE(runMessagesUntil([&] { return !windows.hasPendingWork(); }));
        EXPECT_NE(slots[0]->getContentComponent(), nullptr);
        EXPECT_EQ(slots[3]->getContentComponent(), nullptr);
        runMessagesFor(std::chrono::milliseconds(100));
    }
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) it->reset();
}

}  // namespace
}  // namespace tavrin::test
