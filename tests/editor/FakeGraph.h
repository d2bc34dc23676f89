#pragma once
// A plot source over a graph the test controls: a chain with or without a buffer tracker and
// an array state, replaced and locked at will, as the processor's rebuilds would.

#include "array/Zuro.h"
#include "editor/PlotSource.h"
#include "graph/AudioNode.h"
#include "graph/ParPool.h"
#include "graph/buffertracker.h"
#include "graph/connect.h"
#include "input/PluginProc.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace tavrin::test {

class FakeChain : public PluginProc {
public:
    FakeChain(bool withTracker, std::shared_ptr<Zuro> state)
        : tracker(withTracker ? std::make_unique<BufferTracker>() : nullptr), zuro(std::move(state))
    {
    }
    void setGain(float) override {}
    [[nodiscard]] float getGain() const override { return 1.0f; }
    [[nodiscard]] BufferTracker* getBufferTracker() override { return tracker.get(); }
    [[nodiscard]] std::shared_ptr<Zuro> getZuro() const override { return zuro; }

    std::unique_ptr<BufferTracker> tracker;
    std::shared_ptr<Zuro> zuro;
};

// An array state of `bands` bands of order `order` over 64 bins, the bands splitting them evenly.
inline std::shared_ptr<Zuro> smallArrayState(std::size_t bands = 2, int order = 2)
{
    const std::size_t m = static_cast<std::size_t>((order + 1) * (order + 1));
    const std::size_t bins = 64;
    auto state = std::make_shared<Zuro>();
    state->order = order;
    state->bandCount = static_cast<std::int32_t>(bands);
    state->binMatrices.resize(bands, m, m);
    state->noiseWeights.resize(bands, m);
    state->bandOrder.assign(bands, order);
    state->bandEdges.resize(bands + 1);
    for (std::size_t b = 0; b <= bands; ++b) state->bandEdges[b] = static_cast<std::int32_t>(b * bins / bands);
    state->binBands.resize(bins);
    for (std::size_t k = 0; k < bins; ++k) state->binBands[k] = static_cast<std::int32_t>(k * bands / bins);
    for (std::size_t b = 0; b < bands; ++b)
        for (std::size_t r = 0; r < m; ++r) {
            state->noiseWeights.view(b, r) = 1.0f;
            for (std::size_t c = 0; c < m; ++c)
                state->binMatrices.view(b, r, c) = static_cast<float>((r * 7 + c * 3 + b) % 11) / 11.0f;
        }
    return state;
}

class FakeGraph : public PlotSource {
public:
    bool tryWithGraph(const std::function<void(PluginProc*, AudioNodeBase&)>& visit) override
    {
        std::unique_lock lock(graphMutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        visit(chain.get(), sink);
        return true;
    }
    bool tryWithChainKept(const std::function<void(PluginProc*)>& visit) override
    {
        std::unique_lock lock(chainMutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        visit(chain.get());
        return true;
    }
    ParPool& pool() override { return parPool; }
    double blockSeconds() override { return seconds.load(); }

    // [any thread] Replaces the chain as a rebuild does: under the graph lock, swapped under
    // the chain lock, the old chain (and its tracker) destroyed after the swap.
    void rebuild(bool withTracker, std::shared_ptr<Zuro> state)
    {
        std::lock_guard lock(graphMutex);
        install(nullptr);
        install(std::make_unique<FakeChain>(withTracker, std::move(state)));
        connect(chain->out, sink);
    }
    void removeChain()
    {
        std::lock_guard lock(graphMutex);
        install(nullptr);
    }
    // [under graphMutex]
    void install(std::unique_ptr<FakeChain> next)
    {
        std::unique_ptr<FakeChain> old;
        {
            std::lock_guard lock(chainMutex);
            old = std::exchange(chain, std::move(next));
        }
        old.reset();
    }

    std::mutex graphMutex;
    std::mutex chainMutex;
    AudioSink sink;
    std::unique_ptr<FakeChain> chain;  // under graphMutex, swapped under chainMutex too
    ParPool parPool{512, 1};
    std::atomic<double> seconds{256.0 / 48000.0};
};

}  // namespace tavrin::test
