#include "input/PluginRawInputZuro2.h"

#include "graph/connect.h"
#include "input/ChainRates.h"

#include <algorithm>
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
    // Hops arrive from the worker (or the push) on their own, never on request.
    output.askUpstream = false;
    metadataThread.start();
}

PluginRawInputZuro2::~PluginRawInputZuro2()
{
    metadataThread.stop();
    threadFilter.stopThread();
}

// The stream reaching the output reblocking lags the input by one hop H plus the part of a hop
// not yet complete (≤ H − 1 frames): the overlap-add answers the first hop with nothing. A
// request ending at input frame t therefore finds (t mod H) + H frames missing at worst, 2H − 1
// for blocks that may be any length. The worker is given a hop's time for each hop, counted
// from the start of the host block that completes it (which may end n − 1 frames past the hop):
// H + n − 1 frames more.
int PluginRawInputZuro2::outputPriming() const
{
    const int hop = reblock.out.n;
    if (hop <= 0) return 0;
    const int workerTime = workerWanted() ? hop + std::max(output.out.n, 1) - 1 : 0;
    return 2 * hop - 1 + workerTime;
}

std::optional<double> PluginRawInputZuro2::getLatency() const
{
    const std::optional<double> sum = ContainerFilter::getLatency();
    const std::optional<double> collect = reblock.getLatency();
    const double fs = output.in.fs;
    if (!sum || !collect || !(fs > 0.0) || reblock.out.n <= 0) return std::nullopt;
    // The output reblocking's own term is whatever priming it was prepared with; the chain is
    // delayed by the priming it is prepared with next, less the hop held back at the start.
    const double inner = *sum - *collect - output.getLatency().value_or(0.0);
    return inner + static_cast<double>(outputPriming() - reblock.out.n) / fs;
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
    if (!bothPrepared(*this)) {
        holdForFlood();
        output.primeFrames = outputPriming();
        threadFilter.workerExpected = workerWanted();
    }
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

bool PluginRawInputZuro2::workerWanted() const
{
    return chainRates::blocksPerHostBlock(reblock.in.fs, reblock.in.n) >= 2;
}

void PluginRawInputZuro2::decideWorker()
{
    if (workerWanted())
        threadFilter.startThread();
    else
        threadFilter.stopThread();
}

}  // namespace tavrin
