#pragma once
// FIR filtering by fast convolution with an optional integer up-factor H: blocks of m frames
// at the input rate leave as blocks of H·m frames at H times the rate. Each input sample is
// followed by H − 1 zeros and the result is convolved, segment by segment, with an impulse
// response of L taps at the output rate, by FFT and overlap-add. The response is held only as
// its spectrum `irSpectrum`, installed by Conv.
//
// Up-sampling runs the forward transform at the input rate (length M/H) and builds the
// output-rate spectrum by periodic continuation of its bins instead of transforming the
// zero-stuffed segment. `irSpectrum` follows the REALFFT convention (forward 2·DFT) and carries
// the factor H/(2M), so a response whose taps sum to 1 passes a constant with gain 1.
//
// Segments: a block is cut into segments of S_in = (M − L + 1)/H input frames; the last,
// shorter one is transformed at the shortest power of two that holds it (a 256-frame block at
// M = 512 runs one transform pair of 512 and one of 128 instead of two of 512). The spectra of
// the response at those shorter lengths are derived from `irSpectrum` when it is installed.
//
// H must be a power of two (the transform lengths are): anything else is refused at
// construction. Every block is indexed with the sizes captured by `prepare`; a channel count
// changed without a new `prepare` leaves them in force until the next one.
//
// Threads: `audio` [audio thread] holds `mutex` for the whole block including the push
// downstream, and allocates nothing; Conv's `prepare` installs a new spectrum under the same
// mutex. The arrays are sized by `prepare` [graph thread] while no blocks flow.

#include "dsp/AlignedAllocator.h"
#include "dsp/FFTPlanCache.h"
#include "graph/Filter.h"

#include <memory>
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
    // [graph thread] Sizes arrays and plans the transforms for M = fftSizeFor(out.n, L, H) and
    // the shorter segment lengths; clears the tail.
    void prepare(AudioNodeBase* caller) override;

    // FFT length for output blocks of n frames and l taps: the power of two between l and
    // n + l − 1 with the least transform work per output sample; 0 when there is none.
    [[nodiscard]] static int bestSize(int n, int l);
    // The FFT length used for output blocks of n frames, l taps and up-factor h: bestSize, raised
    // where needed so that a segment holds at least one input sample (M − l + 1 ≥ h) and the
    // input-rate transform has at least two points (M ≥ 2h). 0 when bestSize is.
    [[nodiscard]] static int fftSizeFor(int n, int l, int h);

    // The FFT length in force, 0 before preparation.
    [[nodiscard]] std::size_t fftLength() const noexcept { return prepared.fftSize; }

    std::vector<float> irSpectrumStorage;
    cmtrixref<float, 3> irSpectrum{};  // {d1, d2, M/2 + 1}, 2·DFT scaled by H/(4M)
    const int upFactor;                // H, a power of two ≥ 1
    const int irLength;                // L ≥ 0
    int channelMode = 0;               // 0: no response; 1: one response for every channel
    std::recursive_mutex mutex;

protected:
    // Installs a spectrum of d1·d2 responses, M/2 + 1 bins each (re parts, then im parts), and
    // derives the response at every shorter segment length from its first row.
    void installSpectrum(std::vector<float> spectrum, std::size_t d1, std::size_t d2);

private:
    using AlignedFloats = std::vector<float, AlignedAllocator<float, 64>>;

    // One transform length a segment can run at: M or a shorter power of two.
    struct SegmentTransform {
        std::size_t length = 0;                      // M' at the output rate
        std::size_t inputFrames = 0;                 // (M' − L + 1)/H: the most a segment holds
        std::shared_ptr<const RealFFTPlan> forward;  // plans of length M'/H
        std::shared_ptr<const RealFFTPlan> inverse;  // plans of length M'
        // DFT_M'(h)·H/M', interleaved, M'/2 + 1 bins: the factor for FFTW's unscaled r2c and
        // c2r. Empty until a spectrum is installed.
        AlignedFloats response;
    };

    // The sizes every block is indexed with, captured by the last `prepare` that sized the
    // arrays (all 0 before).
    struct Layout {
        std::size_t inChannels = 0;
        std::size_t outChannels = 0;
        std::size_t fftSize = 0;  // M
        std::size_t taps = 0;     // L
    };

    void deriveResponses();
    [[nodiscard]] const SegmentTransform& transformFor(std::size_t count) const noexcept;
    void convolveSegment(mtrixref<float, 2> block, std::size_t first, std::size_t count, std::size_t outputFrame);
    void upsampleAndMultiply(const float* x, const SegmentTransform& transform, float* y) const noexcept;
    void emit(std::size_t count, std::size_t outputFrame) noexcept;

    Layout prepared;
    std::vector<SegmentTransform> transforms;  // M first, then each half down to the shortest
    // Working rows, each a multiple of 64 bytes long so every row stays aligned for FFTW.
    AlignedFloats segment;           // in.nch rows of segmentStride: the input at the input rate
    std::size_t segmentStride = 0;
    AlignedFloats inputSpectrum;     // one row: (M/H)/2 + 1 interleaved bins
    AlignedFloats outputSpectrum;    // one row: M/2 + 1 interleaved bins
    AlignedFloats timeRows;          // out.nch rows of timeStride: the inverse transforms
    std::size_t timeStride = 0;
    std::vector<float> tail;         // {L − 1, out.nch} interleaved: overlap still to be added
};

}  // namespace tavrin
