#pragma once
// The base of every processing block: an input port `in` (upstream nodes link to it) and an
// output port `out` (downstream nodes link to it). The filter node links only to its two ports
// and keeps no stream parameters of its own. By default it is transparent: parameters cross to
// the other port, blocks, frames, requests and time stamps pass through, prepare and release
// continue on the other side. A processing subclass overrides `audio` or `FFTAudio` to compute
// into `out.buffer` and push it, `prepare` to size its working storage (then calls
// Filter::prepare), and the `onSetX` whose value it changes on the way through.

#include "graph/AudioSink.h"
#include "graph/AudioSource.h"

namespace tavrin {

class Filter : public AudioNodeBase {
public:
    Filter();
    // Members are destroyed in reverse order: `out` first, then `in`, then the base, which
    // cuts the filter out of the graph.
    ~Filter() override = default;

    bool onSetN(AudioNodeBase* caller) override;
    bool onSetNch(AudioNodeBase* caller) override;
    bool onSetFs(AudioNodeBase* caller) override;
    bool onSetFFTSize(AudioNodeBase* caller) override;

    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    void requestAudio(double seconds, AudioNodeBase* caller) override;
    void FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller) override;
    void prepare(AudioNodeBase* caller) override;
    void release(AudioNodeBase* caller) override;
    void timestamp(TimePoint t, AudioNodeBase* caller) override;
    // Passed from `in` to `out` as it comes, ahead of the blocks that follow it: a break at the
    // input lies at or before this filter's delayed output of them.
    void streamBreak(AudioNodeBase* caller) override;

    AudioSink in;
    AudioSource out{this};

protected:
    [[nodiscard]] bool fromInput(const AudioNodeBase* caller) const noexcept { return caller == &in; }

    struct Crossing {
        AudioNode& from;
        AudioNode& to;
    };
    // The port a parameter comes from and the one it crosses to.
    [[nodiscard]] Crossing crossing(const AudioNodeBase* caller) noexcept
    {
        if (fromInput(caller)) return {in, out};
        return {out, in};
    }
};

}  // namespace tavrin
