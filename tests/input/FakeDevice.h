#pragma once
// A device layer for the device input's core: offers rates, opens and starts on command, and
// lets the test run its callbacks. `BlockLog` records what the device pushes downstream: each
// block's frames and the time stamp sent ahead of it.

#include "graph/AudioNode.h"
#include "input/DeviceInput.h"

#include <chrono>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace tavrin::test {

class FakeDevice : public DeviceInput {
public:
    explicit FakeDevice(const TrackerClock& clock, std::vector<double> rates = {44100.0, 48000.0},
                        int channels = arrayChannels)
        : DeviceInput(clock), rates(std::move(rates)), channels(channels)
    {
        setNch(channels, this);
    }
    ~FakeDevice() override { playing = false; }

    // What start() would hand the node when the device starts: all its channels in order.
    [[nodiscard]] StartInfo startInfo() const
    {
        StartInfo info{running, period, std::vector<int>(static_cast<std::size_t>(channels))};
        std::iota(info.inputChannels.begin(), info.inputChannels.end(), 0);
        return info;
    }

    std::vector<double> rates;
    int channels;
    double running = 48000.0;
    int period = 256;
    bool opens = true;
    bool playing = false;
    struct Opened {
        int channels = 0;
        double rate = 0.0;
        int frames = 0;
    } opened;

protected:
    std::vector<double> offeredRates() override { return rates; }
    bool openDevice(int channelCount, double rate, int frames) override
    {
        opened = {channelCount, rate, frames};
        return opens;
    }
    double runningRate() override { return running; }
    void startDevice() override
    {
        deviceAboutToStart(startInfo());
        playing = true;
    }
    bool devicePlaying() override { return playing; }
};

class BlockLog : public AudioNode {
public:
    void prepare(AudioNodeBase* caller) override
    {
        prepared = true;
        floodPrepare(caller);
    }
    void timestamp(TimePoint t, AudioNodeBase*) override
    {
        stamps.push_back(t);
        ++stampsSinceBlock;
    }
    void audio(mtrixref<float, 2> block, AudioNodeBase*) override
    {
        blockFrames.push_back(block.dim[0]);
        blockChannels.push_back(block.dim[1]);
        stampsBeforeBlock.push_back(std::exchange(stampsSinceBlock, 0));
        samples.insert(samples.end(), block.data, block.data + block.size());
    }
    void streamBreak(AudioNodeBase*) override { breaksBeforeBlock.push_back(blockFrames.size()); }
    [[nodiscard]] float at(std::size_t frame, std::size_t channel, std::size_t width = DeviceInput::arrayChannels) const
    {
        return samples[frame * width + channel];
    }

    std::vector<TimePoint> stamps;
    std::vector<std::size_t> blockFrames;
    std::vector<std::size_t> blockChannels;
    std::vector<std::size_t> stampsBeforeBlock;
    std::vector<float> samples;
    std::vector<std::size_t> breaksBeforeBlock;  // per break: the index of the block it precedes
    std::size_t stampsSinceBlock = 0;
};

}  // namespace tavrin::test
