#pragma once
// Host-fed ambisonic chain: the host's 84 capsule signals are reblocked to about 4 ms, analysed,
// freed of the two steady tones, encoded to (order + 1)² ambisonic channels, synthesised,
// de-emphasised and stored for the host's pull:
//   in → ThreadFilter → PeriodReblock → analysis → notch 8 kHz → notch 16 kHz → RawZuroFilter
//      → synthesis → DeemphasisFilter → BlockRequests → Reblock → out,   side branch in → extract.
// For short host blocks (two or more 4 ms reblocks per host block would pile up on one host
// call) the ThreadFilter moves the processing onto a worker thread of its own.
// The output reblocking starts primed with silence (`outputPriming`) so that every host block
// sequence finds its frames, and the chain is delayed by exactly what it reports. A hop the
// worker delivers too late costs a gap, not a lasting delay: the output drops as much of it as
// it filled with silence. Blocks the worker's ring refused go through the chain as silence of
// their length. Offline (`setNonRealtime`) nothing is late: the hops run on the host thread and
// the output is that of the chain without a worker, with the same priming and latency.
//
// Floods: the chain holds the ThreadFilter's worker stopped and the metadata thread paused from
// the first time a prepare or release flood reaches either port until it has reached both, so no
// worker pushes into nodes being prepared or released (a flood started at the host's sink
// reaches them before it reaches the ThreadFilter), and no decode overlaps a preparation. At
// the end of a prepare flood it decides whether the worker runs; after a release flood it lets
// a worker that ran run on.
//
// Threads: audio [host thread or the worker]; setGain/getGain/getZuro [any thread]; the rest
// [graph thread]. The metadata thread runs from construction to destruction.

#include "array/MetadataExtract.h"
#include "array/RawZuroFilter.h"
#include "array/TemperatureSink.h"
#include "dsp/DeemphasisFilter.h"
#include "dsp/FFTNotchFilter.h"
#include "dsp/OverlapAddInHann.h"
#include "dsp/OverlapAddOutTukey.h"
#include "dsp/PeriodReblock.h"
#include "dsp/Reblock.h"
#include "graph/BlockRequests.h"
#include "graph/ThreadFilter.h"
#include "input/MetadataThread.h"
#include "input/PluginProc.h"

namespace tavrin {

class PluginRawInputZuro2 : public PluginProc {
public:
    // order 1..5 (std::invalid_argument otherwise). Starts the metadata thread (std::system_error
    // "thread constructor failed" when it cannot).
    PluginRawInputZuro2(int order, ParPool* pool);
    // Stops the metadata thread, then the worker, then frees the nodes.
    ~PluginRawInputZuro2() override;

    void setGain(float gain) override { synthesis.outputGain.store(gain, std::memory_order_relaxed); }
    [[nodiscard]] float getGain() const override { return synthesis.outputGain.load(std::memory_order_relaxed); }
    [[nodiscard]] std::shared_ptr<Zuro> getZuro() const override { return zuro.getZuro(); }
    std::size_t reportOverflows(std::ostream& stream) override
    {
        return reblock.reportOverflows(stream) + output.reportOverflows(stream);
    }

    // Offline, the ThreadFilter pushes every block on the host thread, after what its worker holds.
    void setNonRealtime(bool offline) noexcept override { threadFilter.setNonRealtime(offline); }

    // The sum along the inner route, where the output reblocking's priming stands for both
    // reblockings and for the first hop the overlap-add holds back (which its own delay counts).
    [[nodiscard]] std::optional<double> getLatency() const override;
    // [host thread, worker] Counts the block for the metadata wake-up.
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    void prepare(AudioNodeBase* caller) override;
    void release(AudioNodeBase* caller) override;

    const std::int32_t order;
    MetadataExtract extract{true};
    BlockRequests requests;
    PeriodReblock reblock{0.004f};
    OverlapAddInHann analysis;
    FFTNotchFilter notch8k{8000.0, 0.1f, 24};
    FFTNotchFilter notch16k{16000.0, 0.1f, 24};
    RawZuroFilter zuro;
    OverlapAddOutTukey synthesis{nullptr};
    Reblock output{true, 0};
    DeemphasisFilter deemphasis{5.0f, 1000.0f};
    ThreadFilter threadFilter;
    TemperatureForwarder<RawZuroFilter> forwarder{zuro};
    MetadataThread metadataThread{extract, forwarder};

    // Silence the output reblocking starts with: enough that no host block sequence (blocks of
    // 1..n frames) ever asks for a frame whose hop is not yet through the chain. Frames.
    [[nodiscard]] int outputPriming() const;

private:
    void holdForFlood();
    void decideWorker();
    [[nodiscard]] bool workerWanted() const;

    // Graph thread: whether the worker ran when the current release flood began.
    bool workerRanBeforeRelease = false;
};

}  // namespace tavrin
