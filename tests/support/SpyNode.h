#pragma once
// A parameter-carrying node that records every message it receives, with its caller, and can
// be told to refuse values. Records go into storage reserved ahead, so recording allocates
// nothing for the first `capacity` messages.

#include "graph/AudioNode.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::test {

struct Received {
    std::string_view message;  // "setN", "audio", "prepare", ...
    AudioNodeBase* caller;
    double value = 0.0;        // the parameter, the request's seconds, the frame's position
    int second = 0;            // setFFTSize's block length
    const float* data = nullptr;  // the block's or frame's data pointer (re for frames)
};

class SpyNode : public AudioNode {
public:
    explicit SpyNode(std::size_t capacity = 1024) { log.reserve(capacity); }

    bool setN(int v, AudioNodeBase* caller) override;
    bool setNch(int v, AudioNodeBase* caller) override;
    bool setFs(double v, AudioNodeBase* caller) override;
    bool setFFTSize(int f, int v, AudioNodeBase* caller) override;
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    void FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller) override;
    void requestAudio(double seconds, AudioNodeBase* caller) override;
    void timestamp(TimePoint t, AudioNodeBase* caller) override;
    void prepare(AudioNodeBase* caller) override;
    void release(AudioNodeBase* caller) override;

    // Messages named `message`, in arrival order.
    [[nodiscard]] std::vector<Received> received(std::string_view message) const;
    [[nodiscard]] std::size_t count(std::string_view message) const;

    // When set, a setter with exactly this value stores it, then returns false without flooding.
    std::optional<int> refuseN, refuseNch;
    std::optional<double> refuseFs;
    // When set, the spy stops here: accepts and stores without flooding onward.
    bool terminal = false;

    std::vector<Received> log;
    mtrixref<float, 2> lastBlock{};
    cmtrixref<float, 2> lastSpectrum{};
};

}  // namespace tavrin::test
