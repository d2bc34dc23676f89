/*
 * Implements the base of the device-fed ambisonic chains. The constructor fixes stage options, and
 * onSetFs hands the host rate to the device port and picks the oversampling factor. Prepare and
 * release stop the metadata thread around each flood, and it restarts once both ports are
 * prepared. The synthesis gain is the stored gain times levelFactor, so every path that changes
 * either ends in applyGain.
 */
#include "input/DeviceZuroChain.h"

#include "input/ChainRates.h"

namespace tavrin {

DeviceZuroChain::DeviceZuroChain(int order, ParPool* pool, bool followTrackerRate, const TrackerClock& clock)
    : order(order),
      analysis(pool, 0.003f),
      zuro(order, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, pool, nullptr),
      synthesis(pool),
      tracker(0.0f, clock),
      followTrackerRate(followTrackerRate)
{
    // Starts at 1, matching levelFactor's initial value, until onSetFs sets the factor for the
    // device rate.
    oversample.factor = 1;
    // The resampler writes digital silence where the device's data did not come in time.
    deemphasis.silenceRestartSeconds = Resample_4::gapFadeSeconds;
    tracker.fadeAtDiscontinuities = true;
}

DeviceZuroChain::~DeviceZuroChain()
{
    metadataThread.stop();
}

void DeviceZuroChain::setGain(float value)
{
    gain.store(value, std::memory_order_relaxed);
    applyGain();
}

void DeviceZuroChain::applyGain() noexcept
{
    synthesis.outputGain.store(gain.load(std::memory_order_relaxed) *
                                   static_cast<float>(levelFactor.load(std::memory_order_relaxed)),
                               std::memory_order_relaxed);
}

bool DeviceZuroChain::onSetFs(AudioNodeBase* caller)
{
    // A call from `in` is skipped, so the recursion through in.onSetFs ends after one round.
    if (caller != &in && !sameRate(in.fs, out.fs)) {
        in.fs = out.fs;
        in.onSetFs(nullptr);  // reaches this node again from `in`
    }
    if (followTrackerRate) chainRates::passRate(tracker.out, in.fs);
    chainRates::askDeviceBlock(in, this);
    const std::int32_t factor = chainRates::oversamplingFactor(in.fs);
    chainRates::setOversamplingFactor(oversample, factor);
    if (!in.prepared && !out.prepared) {
        levelFactor.store(factor, std::memory_order_relaxed);
        applyGain();
    }
    return true;
}

void DeviceZuroChain::audio(mtrixref<float, 2>, AudioNodeBase*)
{
    metadataThread.countBlock();
}

void DeviceZuroChain::prepare(AudioNodeBase* caller)
{
    if (!(in.prepared && out.prepared)) {  // first arrival of the flood
        metadataThread.stop();
        beforePreparation();
        // Takes the factor onSetFs last set: at 48 kHz it is 2, so the synthesis gain becomes
        // twice the chain's gain.
        levelFactor.store(oversample.factor, std::memory_order_relaxed);
        applyGain();
    }
    ContainerFilter::prepare(caller);
    // Behind the synthesis, a break's click is smeared over one synthesis frame.
    tracker.breakGuardFrames = followTrackerRate ? 0 : synthesis.in.fftSize;
    // Only the arrival through `in` arms the thread, with the device port's fs and n.
    if (caller == &in) {
        metadataThread.arm(in.fs, in.n);
        zuro.setTemperature(25.0);
    }
    if (in.prepared && out.prepared && !metadataThread.running()) metadataThread.start();
}

void DeviceZuroChain::release(AudioNodeBase* caller)
{
    metadataThread.stop();
    ContainerFilter::release(caller);
}

}  // namespace tavrin
