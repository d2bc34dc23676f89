#pragma once
// A terminal node that copies every spectral frame it receives (real and imaginary rows of all
// channels) with its position. Copying allocates: keep it out of allocation checks.

#include "graph/AudioNode.h"

#include <vector>

namespace tavrin::test {

class SpectrumCollector : public AudioNode {
public:
    struct Frame {
        int position;
        std::size_t channels, bins;
        std::vector<float> re, im;  // channel after channel
        [[nodiscard]] float real(std::size_t c, std::size_t k) const { return re[c * bins + k]; }
        [[nodiscard]] float imag(std::size_t c, std::size_t k) const { return im[c * bins + k]; }
    };

    void FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase*) override
    {
        Frame frame{position, spectrum.dim[0], spectrum.dim[1], {}, {}};
        for (std::size_t c = 0; c < frame.channels; ++c) {
            frame.re.insert(frame.re.end(), spectrum.realRow(c), spectrum.realRow(c) + frame.bins);
            frame.im.insert(frame.im.end(), spectrum.imagRow(c), spectrum.imagRow(c) + frame.bins);
        }
        frames.push_back(std::move(frame));
    }
    void prepare(AudioNodeBase* caller) override
    {
        prepared = true;
        floodPrepare(caller);
    }

    std::vector<Frame> frames;
};

}  // namespace tavrin::test
