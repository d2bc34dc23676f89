#pragma once
// The array's own audio interface through the framework's JACK device type: an attached array
// (or the simulator, tools/arraysim-jack) is a JACK client named like "orbiphon 1a2b3c" whose
// 84 output ports are the capsules; the framework lists it as an input device of that name.
// Everything the node does with the callbacks lives in DeviceInput; this class only opens the
// framework device and forwards its callbacks.
//
// What the JACK device type does that shapes this class:
//  - createDevice opens a JACK client and registers its ports at once, so a device that is
//    built but never started is already a client of the server; the destructor closes it.
//  - Rate and period are the server's; the requested block length is ignored (the node
//    re-blocks), and a rate other than the one asked for fails start().
//  - The callback gets only the connected ports, packed; a port change reaches the device on
//    the message thread (stopped, then about-to-start again with the new active ports).
//  - Every scan opens a temporary client; scanning, naming and creating hold `listmutex`.
//
// Threads: construction, start, isStalled, destruction and OrbPhon_list on the message thread;
// audioDeviceIOCallbackWithContext on the JACK process thread.

#include "input/DeviceInput.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin {

class AudioDevice : public DeviceInput, public juce::AudioIODeviceCallback {
public:
    // Creates the framework device for the named input device without opening it. Throws the
    // std::string "Unable to create device " + name when the device type cannot create it.
    explicit AudioDevice(std::string name, const TrackerClock& clock = SteadyTrackerClock::instance());
    // Stops and closes the device (under `listmutex`), then unlinks the node.
    ~AudioDevice() override;

    // [JACK thread] Flushes denormals for the call and hands the period to the node.
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override { deviceStopped(); }
    void audioDeviceError(const juce::String&) override {}

    // The framework's JACK device type, created on first use (under `listmutex`).
    static juce::AudioIODeviceType& devices();
    // Serialises scanning, naming, creating, opening, starting, stopping and closing across
    // every device and OrbPhon_list; the callback never takes it.
    static inline std::mutex listmutex;

private:
    std::vector<double> offeredRates() override;
    bool openDevice(int channels, double rate, int frames) override;
    double runningRate() override;
    void startDevice() override;
    bool devicePlaying() override;

    std::unique_ptr<juce::AudioIODevice> ioDevice;  // never null in a constructed object
};

// [message thread] Names of the attached arrays, in the device type's order.
[[nodiscard]] std::vector<std::string> OrbPhon_list();

}  // namespace tavrin
