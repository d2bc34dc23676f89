/*
 * Adapts one framework JACK device to DeviceInput. All instances share a single device type,
 * created on first use; the constructor scans and creates the device under `listmutex` and reports
 * its input channel count to the node. DeviceInput then drives opening, rate checks and starting
 * through the private overrides, and the framework's callbacks are forwarded back to it. Scanning,
 * creating, opening, starting and closing take `listmutex`; the rate and playing queries do not.
 */
#include "input/AudioDevice.h"

#include "input/ArrayDeviceNames.h"

namespace tavrin {

juce::AudioIODeviceType& AudioDevice::devices()
{
    // A function-local static: created once on first call, even under concurrent callers, and kept
    // until program exit.
    static const std::unique_ptr<juce::AudioIODeviceType> type(juce::AudioIODeviceType::createAudioIODeviceType_JACK());
    return *type;
}

AudioDevice::AudioDevice(std::string name, const TrackerClock& clock) : DeviceInput(clock)
{
    int channels = 0;
    {
        // A scan between this scan and the creation would replace the names createDevice
        // looks the device up in.
        const std::lock_guard lock(listmutex);
        auto& type = devices();
        type.scanForDevices();
        ioDevice.reset(type.createDevice({}, juce::String::fromUTF8(name.c_str())));
        // Thrown as a plain std::string, not a std::exception.
        if (ioDevice == nullptr) throw std::string("Unable to create device ") + name;
        channels = ioDevice->getInputChannelNames().size();
    }
    // Set after the lock is released; the node passes itself as the origin of the value.
    setNch(channels, this);
}

AudioDevice::~AudioDevice()
{
    {
        const std::lock_guard lock(listmutex);
        // stop() waits for a callback in flight; none follows.
        if (ioDevice->isPlaying()) ioDevice->stop();
        if (ioDevice->isOpen()) ioDevice->close();
        ioDevice.reset();
    }
}

void AudioDevice::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const*, int,
                                                   int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    const juce::ScopedNoDenormals noDenormals;
    deviceCallback(inputs, numInputs, numSamples);
}

void AudioDevice::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    StartInfo info;
    info.rate = device->getCurrentSampleRate();
    info.periodFrames = device->getCurrentBufferSizeSamples();
    const juce::BigInteger active = device->getActiveInputChannels();
    // Walks the set bits of the active mask: active channels 0, 2 and 3 give inputChannels {0, 2,
    // 3}.
    for (int bit = active.findNextSetBit(0); bit >= 0; bit = active.findNextSetBit(bit + 1))
        info.inputChannels.push_back(bit);
    deviceAboutToStart(info);
}

std::vector<double> AudioDevice::offeredRates()
{
    std::vector<double> rates;
    for (const double rate : ioDevice->getAvailableSampleRates()) rates.push_back(rate);
    return rates;
}

bool AudioDevice::openDevice(int channels, double rate, int frames)
{
    juce::BigInteger inputs;
    // channels 4 sets bits 0 to 3; no output channels are requested.
    inputs.setRange(0, channels, true);
    const std::lock_guard lock(listmutex);
    const juce::String error = ioDevice->open(inputs, {}, rate, frames);
    // Counts as success only when both the returned error and the device's last error are empty.
    return error.isEmpty() && ioDevice->getLastError().isEmpty();
}

double AudioDevice::runningRate() { return ioDevice->getCurrentSampleRate(); }

void AudioDevice::startDevice()
{
    const std::lock_guard lock(listmutex);
    ioDevice->start(this);
}

bool AudioDevice::devicePlaying() { return ioDevice->isPlaying(); }

std::vector<std::string> OrbPhon_list()
{
    std::vector<std::string> names;
    {
        const std::lock_guard lock(AudioDevice::listmutex);
        auto& type = AudioDevice::devices();
        type.scanForDevices();
        // true asks the device type for input device names.
        for (const auto& name : type.getDeviceNames(true)) names.push_back(name.toStdString());
    }
    // Filtering runs after the lock is released, since it touches no device state.
    return arrayDeviceNames(names);
}

}  // namespace tavrin
