#pragma once
// What the two device-fed ambisonic chains share: the array processor's nodes, the oversampler
// that raises rates below 88.2 kHz by two, the buffer tracker and six-tap resampler that bridge
// the device clock to the host clock, the de-emphasis, the chain's gain and the metadata thread.
// The derived chains link them in their own order.
//
// Rates: the host rate arriving at `out` is handed to the device side (the device refuses a
// rate it does not run at); the device is asked for 4 ms blocks; the oversampling factor is
// chosen for the device rate and the oversampler's output re-announced. The oversampler leaves
// the signal at 1/factor of its level, so the synthesis gain is the chain's gain × factor,
// re-applied whenever the factor changes.
//
// A rate change that reaches a prepared chain leaves every stage's prepared layout in force
// (frames that do not fit it are dropped and counted by the stages), and the level
// compensation with it, until the next preparation sizes everything for the new rate.
//
// Threads: blocks arrive at `in` on the device thread and leave `out` on the host thread, so
// `audio` (the metadata wake-up count) runs on both; setGain/getGain/getZuro [any thread]; the
// rest [graph thread, device quiesced]. The metadata thread runs from the end of a prepare
// flood to the first arrival of a release flood; the destructor stops it in any case.

#include "array/MetadataExtract.h"
#include "array/RawZuroFilter.h"
#include "array/TemperatureSink.h"
#include "dsp/DeemphasisFilter.h"
#include "dsp/FFTNotchFilter.h"
#include "dsp/OverlapAddInHann.h"
#include "dsp/OverlapAddOutTukey.h"
#include "dsp/Oversample.h"
#include "dsp/Resample_4.h"
#include "graph/buffertracker.h"
#include "input/MetadataThread.h"
#include "input/PluginProc.h"

#include <atomic>

namespace tavrin {

class DeviceZuroChain : public PluginProc {
public:
    // Stops the metadata thread in any case (a chain may be deleted without a release pass),
    // then frees the nodes in reverse order.
    ~DeviceZuroChain() override;

    void setGain(float value) override;
    [[nodiscard]] float getGain() const override { return gain.load(std::memory_order_relaxed); }
    [[nodiscard]] BufferTracker* getBufferTracker() override { return &tracker; }
    [[nodiscard]] std::shared_ptr<Zuro> getZuro() const override { return zuro.getZuro(); }

    bool onSetFs(AudioNodeBase* caller) override;
    // [device or host thread] Counts the block for the metadata wake-up.
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    void prepare(AudioNodeBase* caller) override;
    void release(AudioNodeBase* caller) override;

    const std::int32_t order;
    MetadataExtract extract{true};
    OverlapAddInHann analysis;
    FFTNotchFilter notch8k{8000.0, 0.1f, 24};
    FFTNotchFilter notch16k{16000.0, 0.1f, 24};
    RawZuroFilter zuro;
    Oversample oversample;
    OverlapAddOutTukey synthesis;
    BufferTracker tracker;
    Resample_4 resample4;
    DeemphasisFilter deemphasis{5.0f, 1000.0f};
    TemperatureForwarder<RawZuroFilter> forwarder{zuro};
    MetadataThread metadataThread{extract, forwarder};

protected:
    // order 1..5 (std::invalid_argument otherwise). `followTrackerRate`: the tracker sits at
    // the device side, so its output rate is the device rate. `clock`: what the tracker reads
    // and waits on.
    DeviceZuroChain(int order, ParPool* pool, bool followTrackerRate, const TrackerClock& clock);

    // [graph thread, first arrival of a prepare flood] What the chain sets before its nodes
    // prepare.
    virtual void beforePreparation() {}

private:
    void applyGain() noexcept;

    const bool followTrackerRate;
    std::atomic<float> gain{1.0f};
    // The oversampling factor the synthesis gain makes up for: the oversampler's factor as of
    // its last preparation (or as set while the chain was not prepared). Graph thread writes.
    std::atomic<std::int32_t> levelFactor{1};
};

}  // namespace tavrin
