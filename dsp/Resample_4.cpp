#include "dsp/Resample_4.h"

#include "dsp/SixTapKernel.h"
#include "graph/GapFade.h"
#include "graph/SizeArithmetic.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrin {

std::optional<double> Resample_4::getLatency() const
{
    if (!(in.fs > 0.0)) return std::nullopt;
    const double rows = 3.0 + lookAheadRows + static_cast<double>(swingRows);
    // With a lagging upstream, the rows of one prepared block are the upstream's delay, which it
    // reports itself.
    const double lagged = swingRows > 0 && out.fs > 0.0 ? out.n / out.fs : 0.0;
    return rows / in.fs - lagged;
}

bool Resample_4::onSetN(AudioNodeBase* caller) { return announceInputBlockLength(caller); }

bool Resample_4::onSetFs(AudioNodeBase* caller) { return announceInputBlockLength(caller); }

bool Resample_4::announceInputBlockLength(AudioNodeBase* caller)
{
    if (caller != &out) return true;
    if (out.fs == 0.0 || in.fs == 0.0 || out.n == 0) return true;
    const int needed = static_cast<int>(std::ceil(in.fs * out.n / out.fs)) + 6;
    if (in.n == needed) return true;
    in.n = needed;
    return in.onSetN(this);
}

void Resample_4::prepare(AudioNodeBase* caller)
{
    swingRows = upstreamLagsOneBlock ? positive(in.n) : 0;
    const std::size_t rows = positive(in.n) + keptRows + swingRows;
    const std::size_t channels = positive(in.nch);
    historyStorage.assign(rows * channels, 0.0f);
    history = {historyStorage.data(), {rows, channels}};
    readPosition = 0.5;
    lagShift = 0.0;
    Filter::prepare(caller);
    // The output side may change after this (a channel count or block length arriving
    // without a new prepare): blocks keep the shape the buffer was sized for.
    output = StreamShape::ofBuffer(out);
    fadeFrames = std::max<std::size_t>(1, wholeCount(gapFadeSeconds * out.fs, std::size_t{1} << 20));
    framesSinceGap = fadeFrames;
    inGap = false;
}

void Resample_4::requestAudio(double seconds, AudioNodeBase* caller)
{
    if (caller == &out) {
        const double frames = std::round(seconds * out.fs);
        // Not a number, or none asked for: the prepared block.
        requestedFrames = frames >= 1.0 ? std::min(output.frames, static_cast<std::size_t>(std::min(frames, 1e9))) : 0;
    }
    Filter::requestAudio(seconds, caller);
    requestedFrames = 0;
}

void Resample_4::audio(mtrixref<float, 2> block, AudioNodeBase*)
{
    if (history.empty()) return;
    blockFrames = requestedFrames > 0 ? requestedFrames : output.frames;
    const double ratio = in.fs > 0.0 && out.fs > 0.0 ? in.fs / out.fs : 0.0;
    const double start = readPosition;
    const std::size_t frames = storeBlock(block);

    const double next = start + ratio * static_cast<double>(blockFrames) - static_cast<double>(frames);
    // Behind a lagging upstream the position carries the rows of this block, which the next
    // block brings: the range and the swing apply to what is left without them.
    const double shift = swingRows > 0 ? ratio * static_cast<double>(blockFrames) : 0.0;
    const double kept = keptInRange(start - lagShift, next - shift, ratio) + shift;
    lagShift = shift;
    std::fill(out.buffer.begin(), out.buffer.end(), 0.0f);
    const std::size_t covered = interpolate(frames + keptRows + swingRows - 1, start, ratio);
    if (kept != next && covered == blockFrames) spliceFaded();
    else shapeAroundGap(covered, frames > 0);
    keepNewestRows(frames);
    readPosition = kept;
    out.audio({out.buffer.data(), {blockFrames, output.channels}}, out.owner);
}

double Resample_4::keptInRange(double start, double next, double ratio) noexcept
{
    constexpr double top = lookAheadRows;
    // The most one block of a clock-tracking upstream moves the position: one upstream frame,
    // which is max(1, r) rows here (two behind an interpolator by two), and a row to spare.
    const double largestSwing = std::max(1.0, ratio) + 1.0;
    if (next < 0.0 || next > top || std::abs(next - start) > largestSwing) return 0.5 * top;
    return next;
}

std::size_t Resample_4::storeBlock(mtrixref<float, 2> block)
{
    const std::size_t channels = history.dim[1];
    const std::size_t frames = std::min(block.dim[0], history.dim[0] - keptRows - swingRows);
    const std::size_t copied = std::min(block.dim[1], channels);
    for (std::size_t i = 0; i < frames; ++i) {
        float* row = history.row(keptRows + swingRows + i);
        std::copy_n(block.data + i * block.dim[1], copied, row);
        std::fill(row + copied, row + channels, 0.0f);
    }
    return frames;
}

std::size_t Resample_4::interpolate(std::size_t lastDataRow, double start, double step)
{
    const std::size_t outChannels = output.channels;
    const std::size_t channels = std::min(outChannels, history.dim[1]);
    double p = start;
    for (std::size_t o = 0; o < blockFrames; ++o) {
        const double k = std::floor(p);
        const auto first = static_cast<std::size_t>(k);
        if (first + static_cast<std::size_t>(sixTapCount) - 1 > lastDataRow) return o;
        const auto w = sixTapWeights(static_cast<float>(p - k) - 0.5f);
        const float* tap[sixTapCount];
        for (int j = 0; j < sixTapCount; ++j) tap[j] = history.row(first + static_cast<std::size_t>(j));
        float* output = out.buffer.data() + o * outChannels;
        for (std::size_t c = 0; c < channels; ++c) {
            float sum = 0.0f;
            for (int j = 0; j < sixTapCount; ++j) sum += w[j] * tap[j][c];
            output[c] = sum;
        }
        p += step;
    }
    return blockFrames;
}

void Resample_4::shapeAroundGap(std::size_t covered, bool delivered)
{
    const std::size_t channels = output.channels;
    float* frames = out.buffer.data();
    if (covered < blockFrames) {
        if (inGap && !delivered) {
            // Still in the gap: the frames covered by the rows kept from before would repeat.
            std::fill_n(frames, covered * channels, 0.0f);
            return;
        }
        // The covered frames are a stretch between two gaps: they fade in where a gap came
        // before and out ahead of the next. Short blocks in a row come out as short faded
        // stretches, never as lasting silence.
        fadeAroundGap(frames, covered, channels, fadeFrames, framesSinceGap, true);
        gaps.fetch_add(1, std::memory_order_relaxed);
        inGap = true;
        framesSinceGap = 0;
        return;
    }
    fadeAroundGap(frames, covered, channels, fadeFrames, framesSinceGap, false);
    inGap = false;
    framesSinceGap = std::min(fadeFrames, framesSinceGap + covered);
}

void Resample_4::spliceFaded()
{
    // The next block starts elsewhere in the stream: this one fades out, that one fades in.
    fadeAroundGap(out.buffer.data(), blockFrames, output.channels, fadeFrames, framesSinceGap, true);
    positionResets.fetch_add(1, std::memory_order_relaxed);
    inGap = false;
    framesSinceGap = 0;
}

void Resample_4::keepNewestRows(std::size_t frames)
{
    // Source and destination overlap for blocks shorter than keptRows: move, not copy rows.
    const std::size_t channels = history.dim[1];
    std::memmove(history.row(0), history.row(frames), (keptRows + swingRows) * channels * sizeof(float));
}

}  // namespace tavrin
