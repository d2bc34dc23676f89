#include "editor/PlotSource.h"

#include "plugin/ZuroProcessor.h"

namespace tavrin {
namespace {

class ProcessorPlotSource final : public PlotSource {
public:
    ProcessorPlotSource(ZuroProcessor& p, AudioNodeBase& graphSink) : processor(p), sink(graphSink) {}

    bool tryWithGraph(const std::function<void(PluginProc*, AudioNodeBase&)>& visit) override
    {
        // `sink` is read only while the graph mutex is held.
        return processor.tryWithChain([&](PluginProc* chain) { visit(chain, sink); });
    }
    ParPool& pool() override { return processor.getParPool(); }
    double blockSeconds() override { return processor.blockSeconds(); }

private:
    ZuroProcessor& processor;
    AudioNodeBase& sink;
};

}  // namespace

std::shared_ptr<PlotSource> processorPlotSource(ZuroProcessor& processor)
{
    return std::make_shared<ProcessorPlotSource>(processor, processor.sink);
}

}  // namespace tavrin
