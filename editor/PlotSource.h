#pragma once
// What the debug menu and its plot windows take from the processor: the current chain and the
// graph's sink while no rebuild can run, the task pool whose event log the CPU plot draws, and
// the host block duration. An interface, so that the windows can be exercised on a fake graph.
//
// Threads: message thread.

#include <functional>
#include <memory>

namespace tavrin {

class AudioNodeBase;
class ParPool;
class PluginProc;
class ZuroProcessor;

class PlotSource {
public:
    virtual ~PlotSource() = default;

    // Runs `visit` with the current chain (null without one) and the node the graph's output
    // arrives at, while graph changes are excluded; false, without calling, when the graph is
    // busy now. Never waits: the host's audio thread only tries the same lock and outputs
    // silence while it is held, so `visit` must be short and copy what it takes (or hold it
    // in shared ownership).
    virtual bool tryWithGraph(const std::function<void(PluginProc* chain, AudioNodeBase& sink)>& visit) = 0;
    // Runs `visit` with the current chain (null without one) while it can be neither replaced
    // nor destroyed, through a lock the audio threads never take; false, without calling, when
    // that lock is busy now. The graph may meanwhile be prepared on a host thread, so `visit`
    // reads only what the chain publishes for other threads at any time (a tracker's history
    // rings and counters).
    virtual bool tryWithChainKept(const std::function<void(PluginProc* chain)>& visit) = 0;
    // The pool whose event log the CPU plot reads; it outlives every plot.
    [[nodiscard]] virtual ParPool& pool() = 0;
    // Duration of one host block in seconds; 0 before the first preparation.
    [[nodiscard]] virtual double blockSeconds() = 0;
};

// The processor as a plot source. The processor outlives its editor and so every plot.
[[nodiscard]] std::shared_ptr<PlotSource> processorPlotSource(ZuroProcessor& processor);

}  // namespace tavrin
