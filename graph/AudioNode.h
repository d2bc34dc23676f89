#pragma once
// A node that stores the four stream parameters and passes settings, blocks and frames on to
// all its links but the sender. Parameter values flood: an unchanged value is not announced,
// a changed one is stored and sent on until every node has it or one refuses it (returns
// false), which stops the flood without rolling anything back.

#include "graph/AudioNodeBase.h"

#include <atomic>
#include <cstdint>

namespace tavrin {

class AudioNode : public AudioNodeBase {
public:
    bool onSetN(AudioNodeBase* caller) override;
    bool onSetNch(AudioNodeBase* caller) override;
    bool onSetFs(AudioNodeBase* caller) override;
    bool onSetFFTSize(AudioNodeBase* caller) override;

    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    void requestAudio(double seconds, AudioNodeBase* caller) override;
    void FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller) override;
    void release(AudioNodeBase* caller) override;

    // Sets the pair; a change of `n` arriving this way floods as an FFT-size change.
    bool setFFTSize(int fftSize, int n, AudioNodeBase* caller) override;
    bool setN(int n, AudioNodeBase* caller) override;
    void timestamp(TimePoint t, AudioNodeBase* caller) override;
    void streamBreak(AudioNodeBase* caller) override;
    bool setNch(int nch, AudioNodeBase* caller) override;
    // A value that compares equal, or unordered (NaN on either side), counts as unchanged.
    bool setFs(double fs, AudioNodeBase* caller) override;

    // Set by prepare, cleared by release. Written under the graph mutex; read by the audio
    // thread and by the processor without it, hence atomic.
    std::atomic<bool> prepared{false};
    std::int32_t n = 0;        // frames per block; 0 = not set
    std::int32_t nch = 0;      // channels; 0 = not set
    std::int32_t fftSize = 0;  // FFT size of a spectral stream; 0 = time-domain stream
    double fs = 0.0;           // sample rate in Hz; 0 = not set

protected:
    void floodPrepare(AudioNodeBase* caller);
    void floodRelease(AudioNodeBase* caller);
};

// True when two sample rates count as the same value (NaN on either side compares unordered).
[[nodiscard]] inline bool sameRate(double a, double b) noexcept { return !(a < b) && !(a > b); }

}  // namespace tavrin
