#include "editor/PlotSource.h"

#include "plugin/ZuroProcessor.h"

#include <mutex>

namespace tavrin {
namespace {

class ProcessorPlotSource final : public PlotSource {
public:
    // `sink`, `chainMutex` and `chain` are the processor's own (see processorPlotSource).
    ProcessorPlotSource(ZuroProcessor& p, AudioNodeBase& graphSink, std::mutex& chainMutex,
                        const std::unique_ptr<PluginProc>& currentChain)
        : processor(p), sink(graphSink), chainLifetime(chainMutex), chain(currentChain)
    {
    }

    bool tryWithGraph(const std::function<void(PluginProc*, AudioNodeBase&)>& visit) override
    {
        // `sink` is read only while the graph mutex is held.
        return processor.tryWithChain([&](PluginProc* current) { visit(current, sink); });
    }
    bool tryWithChainKept(const std::function<void(PluginProc*)>& visit) override
    {
        // The processor swaps `chain` only under this mutex and destroys a chain only after
        // swapping it out; the host's audio callback never takes it.
        const std::unique_lock lock(chainLifetime, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        visit(chain.get());
        return true;
    }
    ParPool& pool() override { return processor.getParPool(); }
    double blockSeconds() override { return processor.blockSeconds(); }

private:
    ZuroProcessor& processor;
    AudioNodeBase& sink;
    std::mutex& chainLifetime;
    const std::unique_ptr<PluginProc>& chain;
};

}  // namespace

std::shared_ptr<PlotSource> processorPlotSource(ZuroProcessor& processor)
{
    return std::make_shared<ProcessorPlotSource>(processor, processor.sink, processor.chainGainMutex, processor.chain);
}

}  // namespace tavrin
