#pragma once
// A terminal node that copies every time-domain block it receives, so a test can compare a
// whole output stream with a reference. Copying allocates: keep it out of allocation checks.

#include "graph/AudioNode.h"

#include <vector>

namespace tavrin::test {

class BlockCollector : public AudioNode {
public:
    void audio(mtrixref<float, 2> block, AudioNodeBase*) override
    {
        frameCounts.push_back(block.dim[0]);
        channels = block.dim[1];
        samples.insert(samples.end(), block.data, block.data + block.dim[0] * block.dim[1]);
    }
    void prepare(AudioNodeBase* caller) override
    {
        prepared = true;
        floodPrepare(caller);
    }

    // Sample of frame f, channel c of the concatenated stream.
    [[nodiscard]] float at(std::size_t f, std::size_t c) const { return samples[f * channels + c]; }
    [[nodiscard]] std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }

    std::vector<std::size_t> frameCounts;
    std::size_t channels = 0;
    std::vector<float> samples;  // interleaved
};

}  // namespace tavrin::test
