#pragma once
// FIR filtering by fast convolution with an optional integer up-factor H: blocks of m frames
// at the input rate leave as blocks of H·m frames at H times the rate. Each input sample is
// followed by H − 1 zeros and the result is convolved, segment by segment, with an impulse
// response of L taps at the output rate, by FFT and overlap-add. The response is held only as
// its spectrum `irSpectrum`, installed by Conv.
//
// Up-sampling runs the forward transform at the input rate (length M/H) and builds the
// output-rate spectrum by periodic continuation of its bins instead of transforming the
// zero-stuffed segment. The transforms are unnormalised (forward 2·DFT, inverse N·inverse DFT);
// the installed spectrum carries the compensating factor H/(2M), so a response whose taps sum
// to 1 passes a constant with gain 1.
//
// H must be a power of two (the transform lengths are): anything else is refused at
// construction. Every block is indexed with the sizes captured by `prepare`; a channel count
// changed without a new `prepare` leaves them in force until the next one.
//
// Threads: `audio` [audio thread] holds `mutex` for the whole block including the push
// downstream, and allocates nothing; Conv's `prepare` installs a new spectrum under the same
// mutex. The arrays are sized by `prepare` [graph thread] while no blocks flow.

#include "dsp/REALFFT.h"
#include "graph/Filter.h"

#include <mutex>
#include <vector>

namespace tavrin {

class ConvH : public Filter {
public:
    // Throws std::invalid_argument unless upFactor is a power of two ≥ 1 and irLength ≥ 0.
    ConvH(int upFactor, int irLength);

    // From `in`: out.n = H·in.n. From downstream: in.n = out.n / H, then out.n = H·in.n.
    bool onSetN(AudioNodeBase* caller) override;
    // Refused (false) while no response is installed; otherwise passes through.
    bool onSetNch(AudioNodeBase* caller) override;
    // out.fs = H·in.fs, in either direction.
    bool onSetFs(AudioNodeBase* caller) override;
    // [audio thread] Filters one block of at most in.n frames (a longer one is cut there) and
    // pushes H·m frames from `out`.
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    // [graph thread] Sizes arrays and transforms for M = fftSizeFor(out.n, L, H); clears the
    // tail.
    void prepare(AudioNodeBase* caller) override;

    // FFT length for output blocks of n frames and l taps: the power of two between l and
    // n + l − 1 with the least transform work per output sample; 0 when there is none.
    [[nodiscard]] static int bestSize(int n, int l);
    // The FFT length used for output blocks of n frames, l taps and up-factor h: bestSize, raised
    // where needed so that a segment holds at least one input sample (M − l + 1 ≥ h) and the
    // input-rate transform has at least two points (M ≥ 2h). 0 when bestSize is.
    [[nodiscard]] static int fftSizeFor(int n, int l, int h);

    // The FFT length in force (the second extent of `segment`), 0 before preparation.
    [[nodiscard]] std::size_t fftLength() const noexcept { return segment.dim[1]; }

    std::vector<float> irSpectrumStorage;
    cmtrixref<float, 3> irSpectrum{};  // {d1, d2, M/2 + 1}, scaled by H/(4M)
    std::vector<float> segmentStorage;
    mtrixref<float, 2> segment{};  // {in.nch, M}, used with rows of M/H samples
    std::vector<float> timeRowsStorage;
    mtrixref<float, 2> timeRows{};  // {out.nch, M}
    std::vector<float> interleavedStorage;
    mtrixref<float, 2> interleaved{};  // {M, out.nch}
    std::vector<float> upSpectrumStorage;
    cmtrixref<float, 2> upSpectrum{};  // {in.nch, M/2 + 1}, H ≥ 2 only
    std::vector<float> outputSpectrumStorage;
    cmtrixref<float, 2> outputSpectrum{};  // {out.nch, M/2 + 1}
    std::vector<float> inputSpectrumStorage;
    cmtrixref<float, 2> inputSpectrum{};  // {in.nch, (M/2)/H + 1}
    std::vector<float> tailStorage;
    mtrixref<float, 2> tail{};  // {L − 1, out.nch}: overlap still to be added
    REALFFT<float> inputFFT;
    REALFFT<float> outputFFT;
    const int upFactor;  // H, a power of two ≥ 1
    const int irLength;  // L ≥ 0
    int channelMode = 0;  // 0: no response; 1: one response for every channel
    std::recursive_mutex mutex;

protected:
    // Installs a spectrum of `rows` responses, M/2 + 1 bins each (re parts, then im parts).
    void installSpectrum(std::vector<float> spectrum, std::size_t d1, std::size_t d2);

private:
    // The sizes every block is indexed with, captured by the last `prepare` that sized the
    // arrays (all 0 before).
    struct Layout {
        std::size_t inChannels = 0;
        std::size_t outChannels = 0;
        std::size_t fftSize = 0;  // M
        std::size_t taps = 0;     // L
    };
    Layout prepared;

    void convolveSegment(mtrixref<float, 2> block, std::size_t first, std::size_t count, std::size_t outputFrame);
    void loadSegment(mtrixref<float, 2> block, std::size_t first, std::size_t count);
    void stuffSpectrum(std::size_t c);
    void multiplyByResponse(const cmtrixref<float, 2>& spectrum, std::size_t c);
};

}  // namespace tavrin
