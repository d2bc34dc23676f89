#pragma once
// Short-time Fourier analysis: turns a time-domain stream into a spectral stream, one frame of
// FFT size F for all channels per incoming block of m frames. A frame holds the previous block
// under the rising half and the current block under the falling half of a Hann-shaped window
// with peak 0.5, in the middle of F samples whose remainder is zero (room for the time spread
// of the spectral processing downstream). The two halves every sample receives come from the
// same window and sum to 0.5, whatever the block length; with the forward transform's 2 and
// the synthesis' 1/F, analysis followed by synthesis reproduces the input.
//
// A frame's position is the number of samples it completes (the previous block's length; 0
// for the first frame after prepare and for an empty block). The channels' transforms are
// shared out among the task pool's threads.
//
// Sizes are captured at prepare and every block is indexed with them: blocks longer than the
// prepared block length are cut into pieces of at most that length; a block whose channel
// count differs from the prepared one, or any block while the prepared sizes are unusable
// (F < 2n, not prepared), is dropped and counted.
//
// Threads: parameters and prepare [message or host thread, under the graph mutex]; audio,
// beforeWork, afterWork [the thread that pushes the block]; work [every pool thread].

#include "dsp/REALFFT.h"
#include "dsp/StreamShape.h"
#include "graph/ParFilter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin {

class OverlapAddInHann : public ParFilter {
public:
    // margin: seconds of zeros around the windowed blocks (0.003 in every chain).
    OverlapAddInHann(ParPool* pool, float margin);
    ~OverlapAddInHann() override;

    // The whole analysis-synthesis delay: ((F − 2·out.n)/2 + in.n)/in.fs, F/2 samples when
    // F − 2n is even.
    [[nodiscard]] std::optional<double> getLatency() const override;
    bool onSetN(AudioNodeBase* caller) override;
    bool onSetFs(AudioNodeBase* caller) override;
    bool onSetFFTSize(AudioNodeBase* caller) override;
    // [audio thread] Cuts blocks longer than the prepared block length into pieces.
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    void prepare(AudioNodeBase* caller) override;

    void beforeWork() override;
    void work() override;
    void afterWork() override;

    // FFT size for blocks of n frames at fs Hz: the smallest power of two holding
    // ⌈fs·margin⌉ + 2n samples (margin widened from float, as stored).
    [[nodiscard]] static int fftLength(int n, double fs, float margin);

    // [any thread] Blocks dropped because they did not fit the prepared sizes.
    // Written by the pushing thread, read anywhere; relaxed, a diagnostic count.
    std::atomic<std::uint64_t> droppedBlocks{0};

    std::vector<float> frameBufferStorage;
    mtrixref<float, 2> frameBuffer{};  // {in.nch, F}
    std::int32_t previousFrames = 0;
    const float margin;
    std::vector<float> halfWindowStorage;
    mtrixref<float, 1> halfWindow{};  // the rising half window of the current block
    REALFFT<float> transform;
    std::atomic<int> nextChannel{0};

private:
    bool announceFFTSize(const AudioNode& port);
    [[nodiscard]] cmtrixref<float, 2> outputSpectrum() noexcept;

    // Captured at prepare; blocks are indexed with these, not with the ports' current values.
    struct Layout {
        StreamShape input;        // channels and n
        StreamShape output;       // F and the bins the output buffer holds
        std::size_t offset = 0;   // T = (F − 2n)/2
        bool valid = false;       // the output buffer holds one frame of these sizes
    } prepared;

    // 0.5 − halfWindow: the falling half; both hold the window of blocks of windowFrames frames
    // (0: none yet).
    std::vector<float> fallingWindow;
    std::size_t windowFrames = 0;

    // The block in progress, set by beforeWork for work and afterWork.
    std::size_t currentFrames = 0;
    bool currentDropped = false;
};

}  // namespace tavrin
