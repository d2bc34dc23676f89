/*
 * Runs each input channel through a cascade of rational sections (numerator and denominator
 * coefficient lists) in transposed direct form II, in double precision. prepare sizes a zeroed
 * state array of sections × coefficients × channels and a double work block. audio picks one of
 * three modes. One cascade shared by all channels runs section by section over the whole block, or
 * over segments split at long silences. Otherwise each channel runs its own cascade frame by
 * frame. The silence mode fades the output over a run of silent input and zeroes all state when
 * that run reaches silenceRestartFrames. After every block, channels whose state passes stateLimit
 * are zeroed, and the output goes on through out.audio.
 */
#include "dsp/RationalFilter.h"

#include "dsp/SoundState.h"
#include "graph/HotLoop.h"
#include "graph/SizeArithmetic.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

namespace {
// Transposed-direct-form-II steps of one section over `frames` frames of `channels` values
// (frame f at x + f·channels): `x` holds the section's input on entry and its output on
// return. `state` rows are L apart by `stride`. The second-order form every de-emphasis
// section has, fused into one pass over the channels with the same arithmetic as the general
// form below; the state stays in cache for the whole block.
ORBIPHON_HOT_LOOP void runBiquad(const Fraction& section, double* state, std::size_t stride, double* x, std::size_t frames,
                                 std::size_t channels)
{
    const double b0 = section.numerator[0], b1 = section.numerator[1], b2 = section.numerator[2];
    const double a1 = section.denominator[1], a2 = section.denominator[2];
    double* __restrict s0 = state;
    double* __restrict s1 = state + stride;
    double* __restrict s2 = state + 2 * stride;
    for (std::size_t f = 0; f < frames; ++f) {
        double* __restrict v = x + f * channels;
        for (std::size_t c = 0; c < channels; ++c) {
            const double in = v[c];
            // Per channel this is runGeneralSection with three coefficients. Rows 1 and 2 gain
            // b·in, out = b0·in + s0, and the rows lose a·out. Then the rows shift down one and
            // the last is zeroed. a0 is never read.
            const double out = b0 * in + s0[c];
            s0[c] = (s1[c] + b1 * in) - a1 * out;
            s1[c] = (s2[c] + b2 * in) - a2 * out;
            s2[c] = 0.0;
            v[c] = out;
        }
    }
}

// One frame of one section of any order. It adds b[l]·x into state rows l ≥ 1, forms the output
// from b0 and row 0, and subtracts a[l]·output from rows l ≥ 1. Then it shifts each row down one
// and zeroes row `order`. a[0] is never read. Each section needs at least order + 1 rows, and
// prepare gives every section as many as the longest coefficient list.
void runGeneralSection(const Fraction& section, double* state, std::size_t stride, double* x, std::size_t channels)
{
    const std::vector<double>& b = section.numerator;
    const std::vector<double>& a = section.denominator;
    // At least one list must be non-empty here; runSection returns before calling this when both
    // are empty.
    const std::size_t order = std::max(b.size(), a.size()) - 1;
    const double b0 = b.empty() ? 0.0 : b[0];
    for (std::size_t l = 1; l < b.size(); ++l) {
        double* row = state + l * stride;
        for (std::size_t c = 0; c < channels; ++c) row[c] += b[l] * x[c];
    }
    for (std::size_t c = 0; c < channels; ++c) x[c] = b0 * x[c] + state[c];
    for (std::size_t l = 1; l < a.size(); ++l) {
        double* row = state + l * stride;
        for (std::size_t c = 0; c < channels; ++c) row[c] -= a[l] * x[c];
    }
    for (std::size_t m = 0; m < order; ++m) std::copy_n(state + (m + 1) * stride, channels, state + m * stride);
    std::fill_n(state + order * stride, channels, 0.0);
}

// x[f·channels + c] = block[f·stride + c]: the interleaved float block, widened and packed.
ORBIPHON_HOT_LOOP void widen(const float* __restrict block, std::size_t stride, std::size_t frames, std::size_t channels,
                             double* __restrict x)
{
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c) x[f * channels + c] = block[f * stride + c];
}

// The inverse: block[f·stride + c] = x[f·channels + c], rounded to float.
ORBIPHON_HOT_LOOP void narrow(const double* __restrict x, std::size_t frames, std::size_t channels, float* __restrict block,
                              std::size_t stride)
{
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c) block[f * stride + c] = static_cast<float>(x[f * channels + c]);
}

// One section over a block laid out as for runBiquad. Each channel sees the same operations
// in the same order as when the sections run frame by frame.
void runSection(const Fraction& section, double* state, std::size_t stride, double* x, std::size_t frames,
                std::size_t channels)
{
    // Exactly three coefficients in each list take the fused second-order loop. Any other shape,
    // including lists of unequal length, runs the general form one frame at a time.
    if (section.numerator.size() == 3 && section.denominator.size() == 3) {
        runBiquad(section, state, stride, x, frames, channels);
        return;
    }
    if (section.numerator.empty() && section.denominator.empty()) return;  // no coefficients: the identity
    for (std::size_t f = 0; f < frames; ++f) runGeneralSection(section, state, stride, x + f * channels, channels);
}
}  // namespace

// State is sized from the most sections of any cascade and the longest coefficient list of any
// section, so every cascade uses one layout. Section s starts at s × coefficients × channels, and
// row l within it at l × channels.
void RationalFilter::prepare(AudioNodeBase* caller)
{
    std::size_t sections = 0;
    std::size_t coefficients = 0;
    for (const auto& cascade : cascades) {
        sections = std::max(sections, cascade.size());
        for (const Fraction& f : cascade)
            coefficients = std::max({coefficients, f.denominator.size(), f.numerator.size()});
    }
    const std::size_t channels = positive(in.nch);
    stateStorage.assign(sections * coefficients * channels, 0.0);
    state = {stateStorage.data(), {sections, coefficients, channels}};
    // out's buffer is read only after Filter::prepare, so blockWork holds as many frames as the
    // buffer that call leaves.
    Filter::prepare(caller);
    const std::size_t outChannels = positive(out.nch);
    const std::size_t outFrames = outChannels == 0 ? 0 : out.buffer.size() / outChannels;
    blockWork.assign(outFrames * channels, 0.0);
    // silentFrames starts from 0 for the new stream. A silenceRestartFrames of 0 turns the silence
    // mode off in audio.
    silenceRestartFrames = wholeCount(silenceRestartSeconds * in.fs, std::size_t{1} << 24);
    silentFrames = 0;
}

void RationalFilter::audio(mtrixref<float, 2> block, AudioNodeBase*)
{
    if (cascades.empty()) return;
    const std::size_t outChannels = positive(out.nch);
    const std::size_t capacity = outChannels == 0 ? 0 : out.buffer.size() / outChannels;
    // Channels and frames are the smallest that every buffer holds: the block, the state, the
    // output buffer and blockWork.
    const std::size_t channels = std::min({block.dim[1], state.dim[2], outChannels});
    // With no channels this falls back to capacity rather than dividing by zero.
    const std::size_t workFrames = channels == 0 ? capacity : blockWork.size() / channels;
    const std::size_t frames = std::min({block.dim[0], positive(out.n), capacity, workFrames});

    // Output channels beyond the filtered ones get silence. For example, with 4 output and 2
    // filtered channels, columns 2 and 3 of each frame are zeroed.
    for (std::size_t f = 0; f < frames; ++f)
        std::fill(out.buffer.begin() + static_cast<std::ptrdiff_t>(f * outChannels + channels),
                  out.buffer.begin() + static_cast<std::ptrdiff_t>((f + 1) * outChannels), 0.0f);

    // A single cascade serves every channel; with more than one, channel c gets cascades[c].
    if (cascades.size() == 1 && silenceRestartFrames > 0)
        runRestartingAtSilence(block, frames, channels);
    else if (cascades.size() == 1)
        runSharedCascade(block, frames, channels);
    else
        runPerChannelCascades(block, frames, channels);
    // This runs before forwarding, after the block's output is already computed. A channel whose
    // state went out of range starts the next block from silence.
    clearUnsoundChannels();
    out.audio({out.buffer.data(), {frames, outChannels}}, out.owner);
}

void RationalFilter::clearUnsoundChannels() noexcept
{
    // The whole array is checked first, so the channel-by-channel scan runs only when some value
    // is out of range.
    if (isSound<double>(stateStorage, stateLimit)) return;
    // Only the channels that went bad start again from silence; the others carry on.
    const std::size_t channels = state.dim[2];
    const std::size_t rows = state.dim[0] * state.dim[1];
    for (std::size_t c = 0; c < channels; ++c) {
        bool sound = true;
        // A NaN fails the <= test, so it counts as unsound too.
        for (std::size_t r = 0; r < rows; ++r) sound &= std::abs(state.data[r * channels + c]) <= stateLimit;
        if (sound) continue;
        for (std::size_t r = 0; r < rows; ++r) state.data[r * channels + c] = 0.0;
    }
}

void RationalFilter::passThrough(mtrixref<float, 2> block, std::size_t frames, std::size_t channel)
{
    const std::size_t outChannels = positive(out.nch);
    for (std::size_t f = 0; f < frames; ++f) out.buffer[f * outChannels + channel] = block.data[f * block.dim[1] + channel];
}

void RationalFilter::runSharedCascade(mtrixref<float, 2> block, std::size_t frames, std::size_t channels)
{
    const std::vector<Fraction>& cascade = cascades.front();
    // An empty cascade copies the input channels unchanged.
    if (cascade.empty()) {
        for (std::size_t c = 0; c < channels; ++c) passThrough(block, frames, c);
        return;
    }
    runSharedCascadeOver(block, 0, frames, channels);
}

void RationalFilter::runSharedCascadeOver(mtrixref<float, 2> block, std::size_t from, std::size_t to,
                                          std::size_t channels)
{
    const std::vector<Fraction>& cascade = cascades.front();
    const std::size_t stride = state.dim[2];
    const std::size_t sectionSize = state.dim[1] * stride;
    const std::size_t outChannels = positive(out.nch);
    const std::size_t frames = to - from;
    // Section by section over the whole range, in double between sections.
    double* x = blockWork.data();
    // blockWork must hold to - from frames of `channels` values; audio bounds frames by its size.
    widen(block.data + from * block.dim[1], block.dim[1], frames, channels, x);
    for (std::size_t s = 0; s < cascade.size(); ++s)
        runSection(cascade[s], state.data + s * sectionSize, stride, x, frames, channels);
    narrow(x, frames, channels, out.buffer.data() + from * outChannels, outChannels);
}

namespace {
bool silentFrame(const float* frame, std::size_t channels) noexcept
{
    // With no channels a frame is never silent, so restart and fade never trigger.
    return channels > 0 && std::all_of(frame, frame + channels, [](float v) { return v == 0.0f; });
}
}  // namespace

void RationalFilter::runRestartingAtSilence(mtrixref<float, 2> block, std::size_t frames, std::size_t channels)
{
    if (cascades.front().empty()) {
        runSharedCascade(block, frames, channels);
        return;
    }
    for (std::size_t from = 0; from < frames;) {
        // Taken before nextRestart advances the count, so the fade continues the silent run across
        // segments and blocks.
        const std::size_t silentBefore = silentFrames;
        bool restart = false;
        const std::size_t to = nextRestart(block, from, frames, channels, restart);
        runSharedCascadeOver(block, from, to, channels);
        fadeSilentOutput(block, from, to, channels, silentBefore);
        // The frame that ends a segment is filtered with the old state. Zeroing after it makes the
        // next segment start from rest.
        if (restart) std::fill(stateStorage.begin(), stateStorage.end(), 0.0);
        from = to;
    }
}

std::size_t RationalFilter::nextRestart(mtrixref<float, 2> block, std::size_t from, std::size_t frames,
                                        std::size_t channels, bool& restart) noexcept
{
    for (std::size_t f = from; f < frames; ++f) {
        if (silentFrame(block.data + f * block.dim[1], channels)) {
            // == rather than >=: once the run reaches the threshold, it keeps counting without
            // further restarts until a sound frame resets it.
            if (++silentFrames == silenceRestartFrames) {
                restart = true;
                return f + 1;
            }
            continue;
        }
        // The early-end case covers only runs that began fading but had not restarted. A run that
        // reached the threshold has already restarted, and a shorter one was never faded.
        const bool endedEarly = silentFrames >= shortestSilence() && silentFrames < silenceRestartFrames;
        silentFrames = 0;
        if (!endedEarly) continue;
        // Input resumes within the fade: it starts from rest, here.
        if (f > from) {
            restart = true;
            return f;
        }
        std::fill(stateStorage.begin(), stateStorage.end(), 0.0);
    }
    return frames;
}

void RationalFilter::fadeSilentOutput(mtrixref<float, 2> block, std::size_t from, std::size_t to, std::size_t channels,
                                      std::size_t silentBefore) noexcept
{
    const std::size_t outChannels = positive(out.nch);
    const auto fadeStart = static_cast<double>(shortestSilence());
    const auto fadeEnd = static_cast<double>(silenceRestartFrames);
    std::size_t run = silentBefore;
    for (std::size_t f = from; f < to; ++f) {
        if (!silentFrame(block.data + f * block.dim[1], channels)) {
            run = 0;
            continue;
        }
        ++run;
        if (static_cast<double>(run) < fadeStart) continue;
        // Gain falls linearly from 1 at run = fadeStart to 0 at run = fadeEnd; with 100 and 200,
        // run 150 gives 0.5. The state is zeroed at fadeEnd, so the output reaches 0 where the
        // restart happens. max(1.0, …) keeps the divisor positive when the two values meet or
        // cross.
        const auto gain = static_cast<float>(std::clamp((fadeEnd - static_cast<double>(run)) / std::max(1.0, fadeEnd - fadeStart), 0.0, 1.0));
        float* y = out.buffer.data() + f * outChannels;
        for (std::size_t c = 0; c < channels; ++c) y[c] *= gain;
    }
}

void RationalFilter::runPerChannelCascades(mtrixref<float, 2> block, std::size_t frames, std::size_t channels)
{
    const std::size_t stride = state.dim[2];
    const std::size_t sectionSize = state.dim[1] * stride;
    const std::size_t outChannels = positive(out.nch);
    for (std::size_t c = 0; c < channels; ++c) {
        // Channels without a cascade of their own, or with an empty one, are copied unchanged.
        if (c >= cascades.size() || cascades[c].empty()) {
            passThrough(block, frames, c);
            continue;
        }
        const std::vector<Fraction>& cascade = cascades[c];
        for (std::size_t f = 0; f < frames; ++f) {
            double x = block.data[f * block.dim[1] + c];
            for (std::size_t s = 0; s < cascade.size(); ++s)
                runSection(cascade[s], state.data + s * sectionSize + c, stride, &x, 1, 1);
            out.buffer[f * outChannels + c] = static_cast<float>(x);
        }
    }
}

}  // namespace tavrin
