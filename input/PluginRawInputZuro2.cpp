#include "input/PluginRawInputZuro2.h"

#include "graph/connect.h"
#include "input/ChainRates.h"

#include <utility>

namespace tavrin {

namespace {
// Both ports prepared (at the end of a prepare flood) or both released (at the end of a release).
bool bothPrepared(const Filter& chain) { return chain.in.prepared && chain.out.prepared; }
bool bothReleased(const Filter& chain) { return !chain.in.prepared && !chain.out.prepared; }
}  // namespace

PluginRawInputZuro2::PluginRawInputZuro2(int order, ParPool* pool)
    : order(order),
      analysis(pool, 0.003f),
      zuro(order, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, pool, &deemphasis),
      threadFilter(pool)
{
    connect(in, extract);
    connect(in, threadFilter);
    connect(threadFilter, reblock);
    connect(reblock, analysis);
    connect(analysis, notch8k);
    connect(notch8k, notch16k);
    connect(notch16k, zuro);
    connect(zuro, synthesis);
    connect(synthesis, deemphasis);
    connect(deemphasis, requests);
    connect(requests, output);
    connect(output, out);
    metadataThread.start();
}

PluginRawInputZuro2::~PluginRawInputZuro2()
{
    metadataThread.stop();
    threadFilter.stopThread();
}

std::optional<double> PluginRawInputZuro2::getLatency() const
{
    std::optional<double> sum = ContainerFilter::getLatency();
    if (sum && output.out.n > 0 && output.out.n < output.in.n && output.out.fs > 0.0)
        *sum += static_cast<double>(output.out.n) / output.out.fs;
    return sum;
}

void PluginRawInputZuro2::audio(mtrixref<float, 2>, AudioNodeBase*)
{
    metadataThread.countBlock();
}

void PluginRawInputZuro2::holdForFlood()
{
    metadataThread.pause();
    threadFilter.stopThread();
}

void PluginRawInputZuro2::prepare(AudioNodeBase* caller)
{
    // First arrival of the flood: nothing behind either port has been prepared by it yet
    // (a port sets its own state before flooding on).
    if (!bothPrepared(*this)) holdForFlood();
    ContainerFilter::prepare(caller);
    if (caller == &in) {
        metadataThread.arm(in.fs, in.n);
        zuro.setTemperature(25.0);
    }
    if (bothPrepared(*this)) {
        metadataThread.resume();
        decideWorker();  // may throw when no thread can be created
    }
}

void PluginRawInputZuro2::release(AudioNodeBase* caller)
{
    if (!bothReleased(*this)) {
        metadataThread.pause();
        workerRanBeforeRelease = threadFilter.stopThread() || workerRanBeforeRelease;
    }
    ContainerFilter::release(caller);
    if (bothReleased(*this)) {
        metadataThread.resume();
        const bool restart = std::exchange(workerRanBeforeRelease, false);
        if (restart) threadFilter.startThread();
    }
}

void PluginRawInputZuro2::decideWorker()
{
    const std::int32_t k = chainRates::blocksPerHostBlock(reblock.in.fs, reblock.in.n);
    if (k < 2)
        threadFilter.stopThread();
    else
        threadFilter.startThread();
}

}  // namespace tavrin
