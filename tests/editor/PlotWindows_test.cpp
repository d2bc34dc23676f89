/*
 * Tests PlotWindows, which fills six ComponentWindow slots, one per PlotKind, from the chain of a
 * shared FakeGraph. Opening a kind always puts a window on the desktop. The plot inside depends on
 * the chain: sync, buffer and dist need a tracker, matrix and irMag need an array state, and the
 * CPU plot always appears. Opening a kind again replaces its window and renews the other plots,
 * and update rebuilds the contents of every occupied slot. Drops and graph saves requested while a
 * rebuild holds graphMutex stay pending and run on the message thread once the lock is free. The
 * clock plots read the current tracker on each tick without taking that lock.
 */
#include "editor/PlotWindows.h"

#include "FakeGraph.h"
#include "MessageLoop.h"
#include "TestDisplay.h"
#include "editor/GraphDump.h"
#include "editor/Plot3Mtrix.h"
#include "editor/PlotCPU.h"
#include "editor/PlotIRmag.h"
#include "editor/plotSync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrin::test {
namespace {

// Listed in slot order: window() indexes the slots by the kind's numeric value, and the slots are
// passed to PlotWindows in index order 0 to 5.
constexpr std::array allKinds{PlotKind::sync,   PlotKind::buffer, PlotKind::dist,
                              PlotKind::matrix, PlotKind::irMag,  PlotKind::cpu};

class PlotWindowsTest : public testing::Test {
protected:
    static void SetUpTestSuite() { prepareTestDisplay(); }
    juce::ScopedJuceInitialiser_GUI framework;
    std::shared_ptr<FakeGraph> graph = std::make_shared<FakeGraph>();
    std::array<std::unique_ptr<ComponentWindow>, plotKindCount> slots;
    // PlotWindows writes into these slots through the pointers and shares ownership of the graph.
    PlotWindows windows{{&slots[0], &slots[1], &slots[2], &slots[3], &slots[4], &slots[5]}, graph};

    ~PlotWindowsTest() override
    {
        // The destructor body runs before any member is destroyed, so the windows go while
        // PlotWindows, the graph and the framework initialiser still exist. They are reset from
        // the CPU slot back to the sync slot.
        for (auto it = slots.rbegin(); it != slots.rend(); ++it) it->reset();
    }

    ComponentWindow* window(PlotKind kind) { return slots[static_cast<std::size_t>(kind)].get(); }
    // Requires an open window for the kind. The content is null when the chain cannot feed that
    // plot.
    juce::Component* content(PlotKind kind) { return window(kind)->getContentComponent(); }
    void openAll()
    {
        for (PlotKind kind : allKinds) windows.open(kind);
    }
};

TEST_F(PlotWindowsTest, EachWindowGetsThePlotItsChainCanFeedOrStaysOpenAndEmpty)
{
    struct Case {
        const char* chain;
        bool exists, tracker, arrayState;
    };
    const Case cases[] = {
        {"no chain", false, false, false},
        {"host-fed raw", true, false, false},
        {"host-fed ambisonic", true, false, true},
        {"device-fed raw", true, true, false},
        {"device-fed ambisonic", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chain);
        // Each case rebuilds the chain or removes it, then opens every kind again, which replaces
        // all six windows.
        if (c.exists)
            graph->rebuild(c.tracker, c.arrayState ? smallArrayState() : nullptr);
        else
            graph->removeChain();
        openAll();
        for (PlotKind kind : allKinds) {
            ASSERT_NE(window(kind), nullptr);
            EXPECT_EQ(window(kind)->getName(), plotWindowTitle(kind));
            EXPECT_TRUE(window(kind)->isOnDesktop());
        }
        EXPECT_EQ(dynamic_cast<PlotSync*>(content(PlotKind::sync)) != nullptr, c.tracker);
        EXPECT_EQ(dynamic_cast<PlotBufferFill*>(content(PlotKind::buffer)) != nullptr, c.tracker);
        EXPECT_EQ(dynamic_cast<PlotDist*>(content(PlotKind::dist)) != nullptr, c.tracker);
        EXPECT_EQ(dynamic_cast<Plot3Mtrix*>(content(PlotKind::matrix)) != nullptr, c.arrayState);
        EXPECT_EQ(dynamic_cast<PlotIRmag*>(content(PlotKind::irMag)) != nullptr, c.arrayState);
        // The CPU plot appears even with no chain, unlike the other five.
        EXPECT_NE(dynamic_cast<PlotCPU*>(content(PlotKind::cpu)), nullptr);
        for (PlotKind kind : allKinds) {
            if (juce::Component* plot = content(kind)) {
                EXPECT_EQ(plot->getWidth(), 500);
                EXPECT_EQ(plot->getHeight(), 500);
            }
            // With or without a plot, the window shows a 500 x 500 area under its title.
            const auto border = window(kind)->getContentComponentBorder();
            // Even an empty window's size minus its content border is the 500 x 500 plot area.
            EXPECT_EQ(window(kind)->getWidth() - border.getLeftAndRight(), 500) << plotWindowTitle(kind);
            EXPECT_EQ(window(kind)->getHeight() - border.getTopAndBottom(), 500) << plotWindowTitle(kind);
        }
        if (c.tracker) {
            // A plot fed by the tracker starts its refresh timer as soon as its window opens.
            EXPECT_TRUE(dynamic_cast<juce::Timer*>(content(PlotKind::sync))->isTimerRunning());
        }
    }
}

TEST_F(PlotWindowsTest, OpeningAKindAgainReplacesItsWindowAndRenewsEveryOtherPlot)
{
    graph->rebuild(true, smallArrayState());
    windows.open(PlotKind::sync);
    windows.open(PlotKind::matrix);
    windows.open(PlotKind::cpu);
    // A SafePointer becomes null once its component is deleted, which is how the checks below tell
    // destroyed windows and plots from kept ones.
    const juce::Component::SafePointer<juce::Component> firstSync(window(PlotKind::sync));
    const juce::Component::SafePointer<juce::Component> matrixWindow(window(PlotKind::matrix));
    const juce::Component::SafePointer<juce::Component> matrixPlot(content(PlotKind::matrix));
    const juce::Component::SafePointer<juce::Component> cpuPlot(content(PlotKind::cpu));

    windows.open(PlotKind::sync);
    EXPECT_EQ(firstSync, nullptr) << "the first Sync window is destroyed";
    ASSERT_NE(window(PlotKind::sync), nullptr);
    EXPECT_EQ(matrixWindow.getComponent(), window(PlotKind::matrix)) << "other windows stay";
    EXPECT_EQ(matrixPlot, nullptr) << "with a fresh plot";
    EXPECT_EQ(cpuPlot, nullptr);
    EXPECT_NE(content(PlotKind::matrix), nullptr);
    // The buffer slot was never opened, and it stays empty after the renewal.
    EXPECT_EQ(window(PlotKind::buffer), nullptr) << "no window opens by itself";
}

TEST_F(PlotWindowsTest, TheCloseButtonEmptiesTheSlotAndTheKindOpensAgain)
{
    openAll();
    const juce::Component::SafePointer<juce::Component> dist(window(PlotKind::dist));
    // Pressing the close button deletes the window and clears its slot, so the SafePointer and the
    // slot both read null.
    window(PlotKind::dist)->closeButtonPressed();
    EXPECT_EQ(dist, nullptr);
    EXPECT_EQ(window(PlotKind::dist), nullptr);
    windows.update();  // skips the empty slot
    windows.open(PlotKind::dist);
    EXPECT_NE(window(PlotKind::dist), nullptr);
}

TEST_F(PlotWindowsTest, ActionsWaitWhileARebuildHoldsTheGraphAndRunOnceItIsFree)
{
    graph->rebuild(false, nullptr);
    openAll();
    ASSERT_EQ(content(PlotKind::sync), nullptr);
    // The process id in the name keeps concurrent test runs from writing the same file.
    const auto path = std::filesystem::temp_directory_path() / ("orbiphon-plotwindows-" + std::to_string(::getpid()));
    windows.graphPath = path.string();

    // Holding graphMutex stands in for a rebuild in progress. The new chain is installed and
    // connected while the lock is held.
    std::unique_lock rebuilding(graph->graphMutex);
    // The rebuild puts in a device-fed chain; meanwhile the menu is used.
    graph->install(std::make_unique<FakeChain>(true, smallArrayState()));
    connect(graph->chain->out, graph->sink);
    windows.update();
    // Three input drops, one output drop and a save are all queued, because the graph lock is
    // taken.
    for (int i = 0; i < 3; ++i) windows.dropInput();
    windows.dropOutput();
    windows.saveGraph();
    EXPECT_TRUE(windows.hasPendingWork());
    EXPECT_EQ(content(PlotKind::sync), nullptr) << "nothing read while the graph is busy";
    // 60 ms of message processing does not run the queued work while the lock is held, and no file
    // has been written.
    runMessagesFor(std::chrono::milliseconds(60));
    EXPECT_TRUE(windows.hasPendingWork());
    EXPECT_FALSE(std::filesystem::exists(path));
    rebuilding.unlock();

    // Once the lock is released, the queue empties. The counts of exactly 3 and 1 show each queued
    // drop was applied once, to the new chain's tracker.
    ASSERT_TRUE(runMessagesUntil([&] { return !windows.hasPendingWork(); }));
    EXPECT_NE(dynamic_cast<PlotSync*>(content(PlotKind::sync)), nullptr);
    EXPECT_NE(dynamic_cast<Plot3Mtrix*>(content(PlotKind::matrix)), nullptr);
    EXPECT_EQ(graph->chain->tracker->dropInput.load(), 3);
    EXPECT_EQ(graph->chain->tracker->dropOutput.load(), 1);
    std::ifstream file(path);
    std::stringstream written;
    written << file.rdbuf();
    // The saved text is the dump of the sink as it stands after the rebuild, so it includes the
    // installed FakeChain.
    EXPECT_EQ(written.str(), graphDumpText(graph->sink));
    EXPECT_NE(written.str().find("FakeChain"), std::string::npos);
    std::filesystem::remove(path);
}

TEST_F(PlotWindowsTest, DropsWithoutATrackerDoNothingAndDoNotStayPending)
{
    for (bool chain : {false, true}) {
        if (chain)
            graph->rebuild(false, smallArrayState());
        else
            graph->removeChain();
        // With no chain, or with a chain that has no tracker, drops are discarded rather than
        // queued.
        windows.dropInput();
        windows.dropOutput();
        EXPECT_FALSE(windows.hasPendingWork());
    }
    graph->rebuild(true, nullptr);
    windows.dropInput();
    EXPECT_EQ(graph->chain->tracker->dropInput.load(), 1) << "earlier drops were not kept for a later tracker";
}

TEST_F(PlotWindowsTest, AGraphFileThatCannotBeWrittenIsReported)
{
    juce::String reason;
    windows.onSaveFailed = [&](const juce::String& why) { reason = why; };
    windows.graphPath = "/nonexistent-orbiphon-directory/graph";
    windows.saveGraph();
    // A failed write leaves nothing pending and passes a message naming the path to onSaveFailed.
    EXPECT_FALSE(windows.hasPendingWork());
    EXPECT_TRUE(reason.contains("/nonexistent-orbiphon-directory/graph")) << reason;
}

TEST_F(PlotWindowsTest, ClockPlotsReadTheCurrentTrackerEachTickNeverAReplacedOneNorTheGraphLock)
{
    graph->rebuild(true, nullptr);
    graph->chain->tracker->latencyOffset = 0.002;
    windows.open(PlotKind::sync);
    windows.open(PlotKind::dist);
    auto* sync = dynamic_cast<PlotSync*>(content(PlotKind::sync));
    auto* dist = dynamic_cast<PlotDist*>(content(PlotKind::dist));
    ASSERT_TRUE(sync != nullptr && dist != nullptr);
    // Set after the plots open, so each plot only sees it by reading the tracker again on a later
    // tick.
    graph->chain->tracker->requests = 7;
    ASSERT_TRUE(runMessagesUntil([&] { return sync->current().requests == 7 && dist->current().requests == 7; }));
    EXPECT_EQ(sync->current().latencyOffsetSeconds, 0.002);

    // A preparation holding the graph lock (which the host's audio callback only tries) does
    // not stop the refresh: the plots never take that lock once they run.
    {
        // Holding graphMutex while the tracker changes shows that the tick reads the tracker
        // without that lock.
        std::lock_guard preparing(graph->graphMutex);
        graph->chain->tracker->requests = 9;
        ASSERT_TRUE(runMessagesUntil([&] { return sync->current().requests == 9; }));
    }

    // A rebuild replaces the chain without telling the windows: the next tick reads the new
    // tracker (the old one is gone; ASan would see a read of it).
    graph->rebuild(true, nullptr);
    graph->chain->tracker->requests = 11;
    ASSERT_TRUE(runMessagesUntil([&] { return sync->current().requests == 11; }));

    // While the chain is being swapped, or the chain has no tracker, the last copy stays.
    {
        // While chainMutex is held, the tick does not read the tracker, so 12 is never copied.
        std::lock_guard swapping(graph->chainMutex);
        graph->chain->tracker->requests = 12;
        runMessagesFor(std::chrono::milliseconds(50));
    }
    graph->rebuild(false, nullptr);
    runMessagesFor(std::chrono::milliseconds(50));
    // Neither the swap nor the chain without a tracker changed the copy, so it still holds 11.
    EXPECT_EQ(sync->current().requests, 11u);
}

TEST_F(PlotWindowsTest, MatrixPlotsKeepTheirArrayStateAliveAfterTheChainDropsIt)
{
    auto state = smallArrayState();
    // The weak_ptr watches the state without owning it, so expired() reports when its last owner
    // lets it go.
    const std::weak_ptr<Zuro> watched = state;
    graph->rebuild(true, std::move(state));
    windows.open(PlotKind::irMag);
    windows.open(PlotKind::matrix);
    // The chain's reference is gone, but the two plots still own the state.
    graph->removeChain();
    EXPECT_FALSE(watched.expired());
    runMessagesFor(std::chrono::milliseconds(80));  // their 33 ms ticks copy from it
    // With no chain, update gives the matrix window empty content, which releases the plots' hold
    // on the state.
    windows.update();
    EXPECT_EQ(content(PlotKind::matrix), nullptr);
    EXPECT_TRUE(watched.expired()) << "the new (empty) contents let it go";
}

}  // namespace
}  // namespace tavrin::test
