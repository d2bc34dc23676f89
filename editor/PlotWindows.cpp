#include "editor/PlotWindows.h"

#include "array/Zuro.h"
#include "editor/ClockSnapshot.h"
#include "editor/GraphDump.h"
#include "editor/Plot3Mtrix.h"
#include "editor/PlotCPU.h"
#include "editor/PlotIRmag.h"
#include "editor/plotSync.h"
#include "graph/buffertracker.h"
#include "input/PluginProc.h"

#include <algorithm>
#include <utility>

namespace tavrin {

namespace {

constexpr int retryMilliseconds = 20;
constexpr int clockPlotMilliseconds = 16;
// The matrix plots' own refresh period: a new array state is picked up within one of theirs.
constexpr int stateWatchMilliseconds = 33;
constexpr int plotSize = 500;

std::size_t indexOf(PlotKind kind) noexcept { return static_cast<std::size_t>(kind); }

// One copy of the tracker per tick for the three clock plots of one update: their timers fire
// together, the first asks the source, the others take that copy. The histories are copied
// under the chain's lifetime lock, never the graph lock, which the host's audio callback only
// tries (a block it finds held is silent); the two numbers a preparation sets are copied once,
// under the graph lock (they change only with the stream format, and a new format rebuilds the
// chain, which posts a new update and so a new feed).
class TrackerFeed {
public:
    explicit TrackerFeed(std::shared_ptr<PlotSource> graph) : source(std::move(graph)) {}

    // Fills `out` with the latest copy; false while there is none (no tracker, graph busy).
    bool fill(ClockSnapshot& out)
    {
        const double now = juce::Time::getMillisecondCounterHiRes();
        if (!(now - copiedAt < freshForMilliseconds)) {
            copiedAt = now;
            copied = false;
            if (!formatKnown) {
                source->tryWithGraph([this](PluginProc* chain, AudioNodeBase&) {
                    const BufferTracker* tracker = chain != nullptr ? chain->getBufferTracker() : nullptr;
                    if (tracker == nullptr) return;
                    takeClockSnapshot(*tracker, latest);
                    formatKnown = copied = true;
                });
            } else {
                source->tryWithChainKept([this](PluginProc* chain) {
                    const BufferTracker* tracker = chain != nullptr ? chain->getBufferTracker() : nullptr;
                    if (tracker == nullptr) return;
                    takeClockHistories(*tracker, latest);
                    copied = true;
                });
            }
        }
        if (!copied) return false;
        out = latest;
        return true;
    }

private:
    static constexpr double freshForMilliseconds = 8.0;
    std::shared_ptr<PlotSource> source;
    ClockSnapshot latest;
    double copiedAt = -1e300;
    bool copied = false;
    bool formatKnown = false;  // the latency offset and channel count are in `latest`
};

template <typename Plot>
std::unique_ptr<juce::Component> clockPlot(const std::shared_ptr<TrackerFeed>& feed)
{
    auto plot = std::make_unique<Plot>([feed](ClockSnapshot& snapshot) { return feed->fill(snapshot); });
    plot->startTimer(clockPlotMilliseconds);
    return plot;
}

void showSaveFailure(const juce::String& reason)
{
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, "Save graph",
                                           "The graph file could not be written.\n" + reason);
}

}  // namespace

const char* plotWindowTitle(PlotKind kind) noexcept
{
    switch (kind) {
        case PlotKind::sync: return "Sync";
        case PlotKind::buffer: return "Buffer";
        case PlotKind::dist: return "Dist";
        case PlotKind::matrix: return "Matrix";
        case PlotKind::irMag: return "IR mag";
        case PlotKind::cpu: return "CPU";
    }
    return "";
}

PlotWindows::PlotWindows(Slots windowSlots, std::shared_ptr<PlotSource> graph)
    : graphPath(graphDumpPath), onSaveFailed(showSaveFailure), slots(windowSlots), source(std::move(graph)),
      stateWatch([this] { watchArrayState(); })
{
}

PlotWindows::~PlotWindows()
{
    stateWatch.stopTimer();
    stopTimer();
}

ComponentWindow* PlotWindows::window(PlotKind kind) const noexcept { return slots[indexOf(kind)]->get(); }

void PlotWindows::open(PlotKind kind)
{
    // The window puts itself into its slot, destroying the one the slot held.
    auto* opened = new ComponentWindow(*slots[indexOf(kind)], plotWindowTitle(kind));
    if (windowLook != nullptr) opened->setLookAndFeel(windowLook);
    update();
}

void PlotWindows::update()
{
    updatePending = true;
    runPending();
}

void PlotWindows::dropInput()
{
    ++pendingInputDrops;
    runPending();
}

void PlotWindows::dropOutput()
{
    ++pendingOutputDrops;
    runPending();
}

void PlotWindows::saveGraph()
{
    savePending = true;
    runPending();
}

bool PlotWindows::hasPendingWork() const noexcept
{
    return updatePending || savePending || pendingInputDrops != 0 || pendingOutputDrops != 0;
}

void PlotWindows::timerCallback() { runPending(); }

void PlotWindows::runPending()
{
    if (updatePending && tryUpdate()) updatePending = false;
    if ((pendingInputDrops != 0 || pendingOutputDrops != 0) && tryDrops()) pendingInputDrops = pendingOutputDrops = 0;
    if (savePending && trySave()) savePending = false;
    if (hasPendingWork())
        startTimer(retryMilliseconds);
    else
        stopTimer();
}

bool PlotWindows::tryUpdate()
{
    const bool anyOpen = std::any_of(slots.begin(), slots.end(), [](const auto* slot) { return *slot != nullptr; });
    if (!anyOpen) return true;  // nothing to refresh: the graph lock is not even tried
    bool hasTracker = false;
    std::shared_ptr<Zuro> zuro;
    const bool taken = source->tryWithGraph([&](PluginProc* chain, AudioNodeBase&) {
        if (chain == nullptr) return;
        hasTracker = chain->getBufferTracker() != nullptr;
        zuro = chain->getZuro();
    });
    if (!taken) return false;

    const auto fill = [this](PlotKind kind, auto makePlot) {
        ComponentWindow* w = window(kind);
        if (w == nullptr) return;
        std::unique_ptr<juce::Component> plot = makePlot();
        if (plot == nullptr) {
            // Empty, at the size a plot would have: the title stays readable.
            w->setContentOwned(nullptr, true);
            w->setContentComponentSize(plotSize, plotSize);
            return;
        }
        plot->setSize(plotSize, plotSize);
        w->setContentOwned(plot.release(), true);
    };
    const auto feed = hasTracker ? std::make_shared<TrackerFeed>(source) : nullptr;
    fill(PlotKind::sync, [&] { return feed ? clockPlot<PlotSync>(feed) : nullptr; });
    fill(PlotKind::buffer, [&] { return feed ? clockPlot<PlotBufferFill>(feed) : nullptr; });
    fill(PlotKind::dist, [&] { return feed ? clockPlot<PlotDist>(feed) : nullptr; });
    fill(PlotKind::matrix, [&]() -> std::unique_ptr<juce::Component> {
        return zuro ? std::make_unique<Plot3Mtrix>(zuro) : nullptr;
    });
    fill(PlotKind::irMag, [&]() -> std::unique_ptr<juce::Component> {
        return zuro ? std::make_unique<PlotIRmag>(zuro) : nullptr;
    });
    fill(PlotKind::cpu, [&]() -> std::unique_ptr<juce::Component> {
        return std::make_unique<PlotCPU>(source->pool(), source->blockSeconds());
    });
    plottedState = zuro;
    if (showsArrayState())
        stateWatch.startTimer(stateWatchMilliseconds);
    else
        stateWatch.stopTimer();
    return true;
}

bool PlotWindows::showsArrayState() const noexcept
{
    return window(PlotKind::matrix) != nullptr || window(PlotKind::irMag) != nullptr;
}

void PlotWindows::watchArrayState()
{
    if (!showsArrayState()) {
        stateWatch.stopTimer();
        return;
    }
    // Every preparation of the array processor makes a new state, also on a chain that stays
    // (the host preparing again for the same format): the plots must follow it, not keep
    // drawing the one it replaced. The chain hands out its state under its own lock, so the
    // chain's lifetime lock is all this needs; a busy lock is tried again next tick.
    std::shared_ptr<Zuro> current;
    const bool read = source->tryWithChainKept([&current](PluginProc* chain) {
        if (chain != nullptr) current = chain->getZuro();
    });
    if (read && current != plottedState.lock()) update();
}

bool PlotWindows::tryDrops()
{
    // The counters are atomics the tracker's threads decrement: the chain only has to exist.
    return source->tryWithChainKept([this](PluginProc* chain) {
        BufferTracker* tracker = chain != nullptr ? chain->getBufferTracker() : nullptr;
        if (tracker == nullptr) return;  // nothing to drop from: host-fed or no input
        // The tracker's audio threads decrement these with a compare-exchange: no count is lost.
        tracker->dropInput.fetch_add(pendingInputDrops);
        tracker->dropOutput.fetch_add(pendingOutputDrops);
    });
}

bool PlotWindows::trySave()
{
    std::string text;
    if (!source->tryWithGraph([&text](PluginProc*, AudioNodeBase& sink) { text = graphDumpText(sink); })) return false;
    // The file is written after the graph lock is released.
    std::string error;
    if (!writeFileReplacing(graphPath, text, error) && onSaveFailed) onSaveFailed(juce::String(error));
    return true;
}

}  // namespace tavrin
