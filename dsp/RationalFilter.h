#pragma once
// A time-domain filter that runs a cascade of rational sections over every channel, sample by
// sample, in transposed direct form II. It designs nothing: a subclass fills `cascades` before
// calling this class's `prepare`.
//
// A bad sample (NaN, infinity, a value far beyond any audio) does no lasting damage: a channel
// whose state it reached starts again from silence after the block.
//
// Coefficients, state and arithmetic are double precision. The de-emphasis poles sit within
// 1e-3 of z = 1, where single-precision coefficients would move the low-frequency response by
// decibels and single-precision state would add noise at −60 to −70 dB. Sections are chained
// in double as well; only the output is rounded to float.
//
// Threads: `audio` runs on the thread that pushes blocks through the chain (host audio thread
// or a ThreadFilter worker) and allocates nothing; `prepare` runs under the graph mutex while
// no blocks flow.

#include "dsp/Fraction.h"
#include "graph/Filter.h"

#include <algorithm>
#include <vector>

namespace tavrin {

class RationalFilter : public Filter {
public:
    RationalFilter() = default;

    // [audio thread] Filters one interleaved block and pushes it from `out`. At most `out.n`
    // frames are filtered (a longer block is cut there); channels beyond the prepared count
    // leave as zeros. Before the first `prepare` (no cascade) nothing is pushed; a cascade
    // without sections passes the input through.
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    // [graph thread] Sizes and clears the state for `in.nch`, then Filter's flood.
    void prepare(AudioNodeBase* caller) override;

    // Restart from rest at digital silence, for filters whose state outlives their input by
    // far (the de-emphasis: an integrator above 5 Hz). Once the input has been exactly 0 on
    // every channel for this long, the output having faded out linearly meanwhile, the state is
    // cleared. Silence that ends sooner, but after an eighth of that, clears it where the input
    // resumes; a shorter run is left alone, output and state (a live signal touching zero on
    // every channel at once, as a single channel may). A stream that stops and resumes
    // elsewhere (a device that stalled) then starts from rest instead of riding on the old
    // state's slow decay, which would add up to the signal's own low-frequency level to it.
    // Only the single-cascade form restarts. Seconds, taken at prepare; 0 (the default) never
    // restarts. Costs a test for zeros per frame while enabled.
    double silenceRestartSeconds = 0.0;

    // One cascade for every channel, or one per input channel (cascade c for channel c).
    // Sections run in index order; a section whose two coefficient lists are both empty
    // passes its input on unchanged.
    std::vector<std::vector<Fraction>> cascades;
    // state[s][l][c]: S sections × L coefficients × nch channels, zero after prepare.
    std::vector<double> stateStorage;
    // A channel whose state is beyond this (or not finite) after a block starts again from
    // silence, instead of carrying a bad sample on for good (NaN) or for seconds: no audio
    // comes within 250 dB of it, and from there the 5 Hz pole of the de-emphasis would take
    // about two seconds to decay to the level of the signal.
    static constexpr double stateLimit = 1e15;
    mtrixref<double, 3> state{};

private:
    void runSharedCascade(mtrixref<float, 2> block, std::size_t frames, std::size_t channels);
    // Frames [from, to) of the block through the single cascade.
    void runSharedCascadeOver(mtrixref<float, 2> block, std::size_t from, std::size_t to, std::size_t channels);
    // The single cascade over the block, restarting at silence (silenceRestartSeconds).
    void runRestartingAtSilence(mtrixref<float, 2> block, std::size_t frames, std::size_t channels);
    // The end of the run of frames from `from` after which the state is cleared (`restart`
    // set), or `frames`; advances `silentFrames` over the frames it passes.
    std::size_t nextRestart(mtrixref<float, 2> block, std::size_t from, std::size_t frames, std::size_t channels,
                            bool& restart) noexcept;
    // Fades the output frames [from, to) that carry silence, counting on from `silentBefore`.
    void fadeSilentOutput(mtrixref<float, 2> block, std::size_t from, std::size_t to, std::size_t channels,
                          std::size_t silentBefore) noexcept;

    // The shortest run of silence taken for a gap: an eighth of the restart's, at least 1.
    [[nodiscard]] std::size_t shortestSilence() const noexcept { return std::max<std::size_t>(1, silenceRestartFrames / 8); }

    void runPerChannelCascades(mtrixref<float, 2> block, std::size_t frames, std::size_t channels);
    void passThrough(mtrixref<float, 2> block, std::size_t frames, std::size_t channel);
    // Once per block: clears the state of every channel that holds a value not finite or
    // beyond stateLimit.
    void clearUnsoundChannels() noexcept;

    // The block in double between sections (frames × channels, as out.buffer holds frames),
    // so the cascade never rounds to float inside.
    std::vector<double> blockWork;

    std::size_t silenceRestartFrames = 0;  // from silenceRestartSeconds at prepare; 0 = never
    std::size_t silentFrames = 0;          // frames of silence in a row so far (audio thread)
};

}  // namespace tavrin
