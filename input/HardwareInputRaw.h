#pragma once
// Device-fed raw chain: the 84 capsule signals from the array's own interface are bridged to
// the host clock by the buffer tracker and a resampler that follows the device clock, their
// header bits re-stamped after resampling, and scaled by the chain's gain:
//   in → BufferTracker → resampler → MetadataInject → Gain → out,   side branch in → extract.
// Below 88.2 kHz the resampler interpolates by two ahead of the six-tap stage (`Resample`),
// from 88.2 kHz it is the bare six-tap stage (`Resample_4`).
//
// The resampler is built when the device rate becomes known and rebuilt only when it changes.
// A change that reaches a prepared chain is taken up at the next preparation: a running graph
// never holds an unprepared stage (the host side re-prepares after every rate change anyway).
//
// Threads: blocks arrive at `in` on the device thread and leave `out` on the host thread;
// setGain/getGain [any thread]; the rest [graph thread, device quiesced].

#include "array/MetadataExtract.h"
#include "array/MetadataInject.h"
#include "graph/Gain.h"
#include "graph/buffertracker.h"
#include "input/PluginProc.h"

#include <memory>

namespace tavrin {

class HardwareInputRaw : public PluginProc {
public:
    // `clock`: what the tracker reads and waits on (tests drive their own).
    explicit HardwareInputRaw(const TrackerClock& clock = SteadyTrackerClock::instance());
    // Members go in reverse order: gain, inject, the resampler, the tracker, the extract.
    ~HardwareInputRaw() override = default;

    void setGain(float value) override { gain.targetGain.store(value, std::memory_order_relaxed); }
    [[nodiscard]] float getGain() const override { return gain.targetGain.load(std::memory_order_relaxed); }
    [[nodiscard]] BufferTracker* getBufferTracker() override { return &tracker; }

    // Hands the host rate to the device side, asks the device for 4 ms blocks, follows the
    // device rate in the tracker's output and builds the resampler for it. Always true.
    bool onSetFs(AudioNodeBase* caller) override;
    // Keeps the chain at the array's 84 channels, whatever the host's bus carries: the tracker
    // is sized at preparation, before the device is linked, and takes only blocks of the width
    // it was prepared for.
    bool onSetNch(AudioNodeBase* caller) override;
    // Sets the tracker's latency offset (half a device block) before the tracker prepares,
    // builds a resampler left pending by a rate change, and records the inner route.
    void prepare(AudioNodeBase* caller) override;

    // The rate the current resampler was built for; 0 before the first.
    [[nodiscard]] double resamplerRate() const noexcept { return builtForFs; }

    MetadataExtract extract{false};
    BufferTracker tracker;
    std::unique_ptr<Filter> resampler;
    MetadataInject inject{&extract};
    Gain gain;

private:
    void rebuildResampler();

    double builtForFs = 0.0;
    bool rebuildPending = false;
};

}  // namespace tavrin
