#pragma once
// A downstream stub that appends the samples of every block it receives to one interleaved
// stream and remembers each block's frame and channel count, so a test can compare a whole
// filtered signal with a reference whatever the block partition. Collecting allocates: reserve
// ahead (`reserveFrames`) before measuring allocations around a push.

#include "graph/AudioNode.h"

#include <cstddef>
#include <vector>

namespace tavrin::test {

class BlockCollector : public AudioNode {
public:
    void prepare(AudioNodeBase* caller) override
    {
        prepared = true;
        floodPrepare(caller);
    }
    void audio(mtrixref<float, 2> block, AudioNodeBase*) override
    {
        blockFrames.push_back(block.dim[0]);
        blockChannels.push_back(block.dim[1]);
        channels = block.dim[1];
        samples.insert(samples.end(), block.data, block.data + block.dim[0] * block.dim[1]);
    }
    void reserveFrames(std::size_t frames, std::size_t channelCount, std::size_t blocks)
    {
        samples.reserve(samples.size() + frames * channelCount);
        blockFrames.reserve(blockFrames.size() + blocks);
        blockChannels.reserve(blockChannels.size() + blocks);
    }
    void clear()
    {
        samples.clear();
        blockFrames.clear();
        blockChannels.clear();
    }

    // Sample of frame f, channel c of the stream, at the channel count of the last block.
    [[nodiscard]] float at(std::size_t f, std::size_t c) const { return samples[f * channels + c]; }
    // The same with an explicit channel count, for streams whose count changed.
    [[nodiscard]] float at(std::size_t f, std::size_t c, std::size_t channelCount) const
    {
        return samples[f * channelCount + c];
    }
    [[nodiscard]] std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }

    std::vector<float> samples;  // interleaved
    std::vector<std::size_t> blockFrames;
    std::vector<std::size_t> blockChannels;
    std::size_t channels = 0;
};

}  // namespace tavrin::test
