/*
 * Builds the raw device chain's fixed links and keeps its resampling stage matched to the device
 * rate. On an unprepared chain, onSetFs rebuilds the stage at once. On a prepared one it marks the
 * stage pending, and prepare rebuilds it on the next flood's first arrival, before the nodes
 * prepare. The route from tracker to inject exists only through the current stage.
 */
#include "input/HardwareInputRaw.h"

#include "dsp/Resample.h"
#include "dsp/Resample_4.h"
#include "graph/connect.h"
#include "input/ChainRates.h"
#include "input/DeviceInput.h"

#include <cmath>

namespace tavrin {

namespace {
std::unique_ptr<Filter> resamplingStageFor(double fs)
{
    if (chainRates::oversamplingFactor(fs) > 1) return std::make_unique<Resample>();
    return std::make_unique<Resample_4>();
}

// Half a device block in seconds; 0 while the device's stream is unknown.
double halfDeviceBlock(const AudioNode& port)
{
    // !(fs > 0.0) also rejects NaN. For example, 192 frames at 48 kHz give 0.5 · 192 / 48000 = 2
    // ms.
    if (port.n <= 0 || !(port.fs > 0.0) || !std::isfinite(port.fs)) return 0.0;
    return 0.5 * port.n / port.fs;
}
}  // namespace

HardwareInputRaw::HardwareInputRaw(const TrackerClock& clock) : tracker(0.0f, clock)
{
    connect(in, extract);
    connect(in, tracker);
    connect(inject, gain);
    connect(gain, out);
}

bool HardwareInputRaw::onSetFs(AudioNodeBase* caller)
{
    if (caller != &in && !sameRate(in.fs, out.fs)) {
        in.fs = out.fs;
        in.onSetFs(this);
    }
    chainRates::passRate(tracker.out, in.fs);
    chainRates::askDeviceBlock(in, this);
    if (!resampler || !sameRate(builtForFs, in.fs)) {
        if (in.prepared || out.prepared)
            rebuildPending = true;
        else
            rebuildResampler();
    }
    return true;
}

bool HardwareInputRaw::onSetNch(AudioNodeBase*)
{
    if (in.nch != DeviceInput::arrayChannels) {
        in.nch = DeviceInput::arrayChannels;
        in.onSetNch(this);
    }
    return true;
}

void HardwareInputRaw::prepare(AudioNodeBase* caller)
{
    // Later arrivals of the same flood find both ports prepared and skip the offset and the
    // rebuild.
    const bool firstArrival = !(in.prepared && out.prepared);
    if (firstArrival) {
        tracker.latencyOffset = halfDeviceBlock(in);
        if (rebuildPending) rebuildResampler();
    }
    ContainerFilter::prepare(caller);
}

void HardwareInputRaw::rebuildResampler()
{
    rebuildPending = false;
    // Freed first, so the old stage's links are gone before the new stage is connected.
    resampler.reset();  // unlinks the old stage
    resampler = resamplingStageFor(in.fs);
    builtForFs = in.fs;
    connect(tracker, *resampler);
    connect(*resampler, inject);
}

}  // namespace tavrin
