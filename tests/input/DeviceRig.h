#pragma once
// A fake device feeding a BlockLog through a stub port that asked for 48 kHz and n-frame
// blocks, with a stream whose every sample tells its frame and channel (frameSample), driven
// on a manual clock: each callback comes when its last frame has arrived.

#include "FakeDevice.h"
#include "support/TrackerRig.h"

#include "graph/AudioSink.h"

#include <cstdint>
#include <numeric>
#include <vector>

namespace tavrin::test {

// Planar periods of a known stream: channel c of stream frame k carries frameSample(k, c).
class PlanarSignal {
public:
    explicit PlanarSignal(int channels) : rows(static_cast<std::size_t>(channels)), pointers(rows.size()) {}

    // Inputs carrying channels 0 .. count − 1.
    static std::vector<int> firstChannels(int count)
    {
        std::vector<int> channels(static_cast<std::size_t>(count));
        std::iota(channels.begin(), channels.end(), 0);
        return channels;
    }

    // The next `frames` frames as one callback's input pointers (`channelOf[i]` picks the
    // stream channel of input i; by default input i is channel i).
    const float* const* next(int frames, const std::vector<int>& channelOf = {})
    {
        const std::size_t inputs = channelOf.empty() ? rows.size() : channelOf.size();
        for (std::size_t i = 0; i < inputs; ++i) {
            const std::size_t channel = channelOf.empty() ? i : static_cast<std::size_t>(channelOf[i]);
            rows[i].resize(static_cast<std::size_t>(frames));
            for (int f = 0; f < frames; ++f) rows[i][static_cast<std::size_t>(f)] = frameSample(position + f, channel);
            pointers[i] = rows[i].data();
        }
        position += frames;
        return pointers.data();
    }

    std::int64_t position = 0;

private:
    std::vector<std::vector<float>> rows;
    std::vector<const float*> pointers;
};

struct Rig {
    explicit Rig(int n = 192, std::vector<double> rates = {44100.0, 48000.0}) : device(clock, std::move(rates))
    {
        clock.set(at(0.0));
        port.setFs(48000.0, nullptr);
        port.setN(n, nullptr);
        port.setNch(DeviceInput::arrayChannels, nullptr);
        AudioNodeBase::link(port, log);
        device.link(port);
        device.prepare(nullptr);
    }

    // One callback of `frames` frames, at the time its last frame arrived.
    void period(int frames, const std::vector<int>& channelOf = {})
    {
        const auto* inputs = signal.next(frames, channelOf);
        callbackTimes.push_back(static_cast<double>(signal.position) / 48000.0);
        clock.set(at(callbackTimes.back()));
        device.deviceCallback(inputs, static_cast<int>(channelOf.empty() ? 84 : channelOf.size()), frames);
    }

    std::vector<double> callbackTimes;  // seconds, of every period() in order
    ManualClock clock;
    FakeDevice device;
    AudioSink port;
    BlockLog log;
    PlanarSignal signal{DeviceInput::arrayChannels};
};

}  // namespace tavrin::test
