#pragma once
// Fractional-position resampler with the six-tap polynomial kernel. Every input block yields
// exactly one output block of `out.n` frames at `out.fs`; the read position advances by
// r = in.fs / out.fs input frames per output frame and carries over between blocks. The two
// rates are independent stream parameters (out.fs from downstream, in.fs from upstream, which
// the buffer tracker re-announces on the audio thread), and r is read afresh for every block.
//
// The history keeps the last `keptRows` input frames of the previous block in front of the new
// one: six for the kernel plus `lookAheadRows`, so that in steady state every tap lands on
// delivered data even when the position sits at the top of its range [0, lookAheadRows] and the
// upstream delivers a frame less than r·out.n (short tracker blocks at r ≈ 1). The look-ahead
// adds `lookAheadRows` input frames of delay, which `getLatency` reports.
//
// An underrun (a block far shorter than needed: a late device, a tracker that ran dry) leaves
// output frames whose taps lie past the data. They come out as silence, never as a held frame:
// a held frame is a DC level, which the de-emphasis behind the device chains (46 dB more gain
// at 5 Hz than at 1 kHz) turns into a swing far louder than the signal. The delivered frames
// fade out over `gapFadeSeconds` ahead of the gap, and the stream fades in over as long when
// data comes back; each gap is counted.
//
// A clock-tracking upstream delivers the whole frames its ideal read position passes, so the
// position here swings by up to one upstream frame (two rows behind an interpolator by two) as
// the clocks drift; the range is four rows wide so that such a swing fits whatever its phase.
// A block that leaves the position outside the range, or moves it further than such a swing (a
// late or lost block, a step of the tracker's estimate), puts it back in the middle at once:
// put back near an edge, the swing would carry it out again a moment later, a fraction of a
// frame skipped or repeated in a stream that is clean again. Putting it back splices the stream:
// the block before fades out and the block after fades in, as around a gap, rather than step
// (a step is a click, and ahead of the de-emphasis a swing, far louder than the signal).
//
// Threads: `audio` runs on the thread that pushes the block and allocates nothing; `onSetFs`
// from upstream may arrive on the audio thread on every block and only stores the rate.
// `prepare` runs under the graph mutex.

#include "dsp/StreamShape.h"
#include "graph/Filter.h"
#include "graph/GapFade.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace tavrin {

class Resample_4 : public Filter {
public:
    static constexpr int lookAheadRows = 4;
    static constexpr int keptRows = 6 + lookAheadRows;
    // Length of the fades into and out of a gap.
    static constexpr double gapFadeSeconds = tavrin::gapFadeSeconds;

    Resample_4() = default;

    // (3 + lookAheadRows) input frames (a lagging upstream: in.n frames more, less one
    // prepared output block, which that upstream reports); unknown while in.fs is not set.
    [[nodiscard]] std::optional<double> getLatency() const override;
    // From downstream (out): tells upstream the largest block one output block may need,
    // ⌈in.fs · out.n / out.fs⌉ + 6. From upstream: the rate or length is only stored.
    bool onSetN(AudioNodeBase* caller) override;
    bool onSetFs(AudioNodeBase* caller) override;
    // [audio thread] From downstream: notes the frames the request asks for (its seconds at
    // out.fs, at most the prepared block), which the block it brings back is cut to; then
    // passes it upstream.
    void requestAudio(double seconds, AudioNodeBase* caller) override;
    // [audio thread] One output block per input block, of the output shape prepared (a channel
    // count or block length changed since then takes effect at the next prepare), or as long as
    // the request that brought the input block asked for. A block
    // longer than in.n frames is cut there; missing channels read as 0, extra ones are ignored.
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    // [graph thread] History of in.n + keptRows silent rows; position 0.5.
    void prepare(AudioNodeBase* caller) override;

    std::vector<float> historyStorage;
    mtrixref<float, 2> history{};  // {data, rows, channels}, interleaved input frames
    // Position of the next output frame in history rows (with fraction), within
    // [0, lookAheadRows] between blocks; output frame o interpolates at row position + o·r + 2.
    double readPosition = 0.0;
    // The upstream delivers with each block the frames of the request before (a spectral stage
    // that completes a block one block late), so with host blocks that vary in length each
    // block falls short of, or exceeds, what its output needs by up to r × out.n rows. The
    // history then keeps in.n rows more and the position carries that swing; the delay grows
    // only by in.n − r × out.n rows (the upstream's delay already counts a whole block). Set by
    // the owner before prepare [graph thread].
    bool upstreamLagsOneBlock = false;
    // Gaps so far: stretches of output frames without data (audio thread writes, any thread
    // reads; relaxed, a lone count).
    std::atomic<std::uint64_t> gaps{0};
    // Blocks after which the position was put back (a faded splice); same threads as `gaps`.
    std::atomic<std::uint64_t> positionResets{0};

private:
    // The output block shape, captured at prepare from what out.buffer holds.
    StreamShape output;

    bool announceInputBlockLength(AudioNodeBase* caller);
    std::size_t storeBlock(mtrixref<float, 2> block);
    [[nodiscard]] static double keptInRange(double start, double next, double ratio) noexcept;
    // Interpolates the output frames whose taps all lie on data; returns how many there are
    // (a prefix of the block: the position only grows).
    std::size_t interpolate(std::size_t lastDataRow, double start, double step);
    void keepNewestRows(std::size_t frames);
    // A block whose frames are all covered fades in after a gap. A block that falls short fades
    // its covered frames in (after a gap) and out, and counts a gap; in a gap, a block that
    // `delivered` no frames comes out silent and counts nothing more.
    void shapeAroundGap(std::size_t covered, bool delivered);
    // A block covered whole after which the position is put back: it fades out, the next in.
    void spliceFaded();

    // Rows kept for a lagging upstream's swing: in.n at prepare, or 0.
    std::size_t swingRows = 0;
    // The rows of the latest output block that the next block brings (lagging upstream only).
    double lagShift = 0.0;
    // Frames of the output block in progress: the request's, or output.frames (audio thread).
    std::size_t blockFrames = 0;
    // Frames the pending request asks for; 0 when none is pending (audio thread).
    std::size_t requestedFrames = 0;
    // Output frames of a fade (at least 1), from out.fs at prepare.
    std::size_t fadeFrames = 1;
    // Output frames delivered since the last gap ended, up to fadeFrames (audio thread).
    std::size_t framesSinceGap = 0;
    bool inGap = false;  // the latest block fell short (audio thread)
};

}  // namespace tavrin
