#pragma once
// The six diagnostic plot windows of the editor and the menu actions that reach the graph.
// The windows live in slots the editor owns (closing the editor closes them); this object
// opens them, gives every open window a fresh plot on the current chain (`update`), counts
// drops on the chain's buffer tracker and writes the graph file.
//
// Nothing here waits for a host thread: every action only tries its lock, and when a rebuild
// holds it the action stays pending and is retried every 20 ms. The graph lock (which the
// host's audio callback only tries, outputting silence when it is held) is taken only for what
// needs the graph unchanged: making plots (`update`), the graph file, and the clock plots' first
// copy (the two numbers a preparation sets). The running plots never keep a pointer into the
// chain: the clock plots copy the tracker's histories each tick under the chain's lifetime lock
// (a rebuilt chain is simply read anew; the graph lock is not taken), the matrix
// plots hold the array state in shared ownership, the CPU plot reads the processor's pool.
// While a matrix plot is open, the chain's current array state is looked at every 33 ms: a new
// one (every preparation of the array processor makes one, also without a rebuild) gets the
// windows fresh plots.
//
// Threads: message thread only.

#include "editor/ComponentWindow.h"
#include "editor/PlotSource.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tavrin {

struct Zuro;

// The plot windows, in the order of the editor's slots.
enum class PlotKind { sync, buffer, dist, matrix, irMag, cpu };
inline constexpr std::size_t plotKindCount = 6;
[[nodiscard]] const char* plotWindowTitle(PlotKind kind) noexcept;

class PlotWindows : private juce::Timer {
public:
    using Slots = std::array<std::unique_ptr<ComponentWindow>*, plotKindCount>;

    PlotWindows(Slots slots, std::shared_ptr<PlotSource> source);
    ~PlotWindows() override;

    // Opens a fresh window of this kind (replacing one already open), then `update()`.
    void open(PlotKind kind);
    // Gives every open window a new plot on the current chain: the clock plots need a buffer
    // tracker, the matrix plots an array state; without one the window stays open and empty.
    // The CPU window always gets a plot.
    void update();
    // Adds one to the current tracker's `dropInput` / `dropOutput`; nothing without a tracker.
    void dropInput();
    void dropOutput();
    // Writes the graph reachable from the sink to `graphPath`, replacing the file safely.
    void saveGraph();

    // Where `saveGraph` writes (the debug menu's fixed path; tests choose another).
    std::string graphPath;
    // Told why a graph file could not be written; by default a message box says it.
    std::function<void(const juce::String& reason)> onSaveFailed;

    // The look new windows take (the editor's), set explicitly: the process-wide default is
    // reset when another instance's editor closes. Must outlive the windows.
    juce::LookAndFeel* windowLook = nullptr;

    // Whether an action waits for the graph lock.
    [[nodiscard]] bool hasPendingWork() const noexcept;

private:
    void timerCallback() override;
    // Each tries the graph lock once; false when it was busy (the action stays pending).
    bool tryUpdate();
    bool tryDrops();
    bool trySave();
    // Tries every pending action now; retries the rest shortly.
    void runPending();

    [[nodiscard]] ComponentWindow* window(PlotKind kind) const noexcept;
    // Whether the "Matrix" or "IR mag" window is open.
    [[nodiscard]] bool showsArrayState() const noexcept;
    // Updates the windows when the chain's array state is no longer the one plotted.
    void watchArrayState();

    // A timer that calls back (the retry timer is this object's own).
    class TickTimer final : public juce::Timer {
    public:
        explicit TickTimer(std::function<void()> callback) : onTick(std::move(callback)) {}
        void timerCallback() override { onTick(); }

    private:
        std::function<void()> onTick;
    };

    Slots slots;
    std::shared_ptr<PlotSource> source;
    // The array state the matrix plots were made on (they own it; this only tells it apart).
    std::weak_ptr<Zuro> plottedState;
    TickTimer stateWatch;
    bool updatePending = false;
    bool savePending = false;
    std::int32_t pendingInputDrops = 0;
    std::int32_t pendingOutputDrops = 0;
};

}  // namespace tavrin
