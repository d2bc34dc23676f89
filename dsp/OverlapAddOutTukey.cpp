/*
 * Inverse-transforms each spectral frame per channel, weights it by a Tukey window and
 * overlap-adds it into a time-domain block as long as the frame's position. prepare sizes every
 * buffer and captures the layout that frames are checked against. For each frame, beforeWork
 * judges and scales it, work lets each pool thread claim channels from a shared counter, and
 * afterWork sums the channels into the output and pushes it.
 */
#include "dsp/OverlapAddOutTukey.h"

#include "dsp/BlockKernels.h"
#include "dsp/HannWindow.h"
#include "dsp/StreamShape.h"

#include <algorithm>
#include <bit>

namespace tavrin {

OverlapAddOutTukey::OverlapAddOutTukey(ParPool* taskPool) : ParFilter(taskPool) {}

OverlapAddOutTukey::~OverlapAddOutTukey() = default;

// The output's block length follows the input's and is announced downstream only when it has
// changed.
bool OverlapAddOutTukey::onSetFFTSize(AudioNodeBase*)
{
    if (out.n == in.n) return true;
    out.n = in.n;
    return out.onSetN(this);
}

void OverlapAddOutTukey::prepare(AudioNodeBase* caller)
{
    const StreamShape input = StreamShape::ofParameters(in);
    const std::size_t size = input.fftSize;
    const std::size_t channels = StreamShape::ofParameters(out).channels;
    // For example, F = 1024 and n = 256 give D = 512, while n = 600 leaves no room, so D = 0 and
    // the layout is invalid.
    const bool fits = size >= 2 && std::has_single_bit(size) && size >= 2 * input.frames;
    const std::size_t taperLength = fits ? size - 2 * input.frames : 0;

    transform = REALFFT<float>(size, input.channels);
    taperStorage.assign(taperLength, 0.0f);
    hannWindow(taperStorage.data(), taperLength, 0, taperLength, 1.0f);
    taper = {taperStorage.data(), {taperLength}};
    frameBufferStorage.assign(channels * size, 0.0f);
    frameBuffer = {frameBufferStorage.data(), {channels, size}};
    overlapStorage.assign(channels * size, 0.0f);
    overlap = {overlapStorage.data(), {channels, size}};

    Filter::prepare(caller);

    prepared = {};
    prepared.input = input;
    prepared.output = StreamShape::ofBuffer(out);
    prepared.taperLength = taperLength;
    prepared.valid = fits && channels > 0 && input.channels == channels && prepared.output.channels == channels;
}

void OverlapAddOutTukey::beforeWork()
{
    nextChannel.store(0, std::memory_order_relaxed);
    const cmtrixref<float, 2> spectrum = in.spectrum;
    const int position = in.position;
    // A position of 0 skips the spectrum check and pushes an empty block.
    const auto limit = std::min({prepared.input.frames, prepared.input.fftSize, prepared.output.frames});
    currentDropped = !prepared.valid || position < 0 || static_cast<std::size_t>(position) > limit ||
                     (position > 0 && !prepared.input.holds(spectrum));
    if (currentDropped) {
        droppedFrames.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    currentPosition = static_cast<std::size_t>(position);
    // For example, F = 1024 and a gain of 1 give 1/1024, which cancels the inverse transform's
    // factor F.
    currentScale = outputGain.load(std::memory_order_relaxed) * (1.0f / static_cast<float>(prepared.input.fftSize));
}

void OverlapAddOutTukey::work()
{
    if (currentDropped || currentPosition == 0) return;
    const cmtrixref<float, 2> spectrum = in.spectrum;
    const std::size_t size = prepared.input.fftSize;
    const std::size_t half = prepared.taperLength / 2;  // T
    const std::size_t end = size - half;               // E
    const auto channels = static_cast<int>(prepared.input.channels);
    for (int c = nextChannel.fetch_add(1, std::memory_order_relaxed); c < channels;
         c = nextChannel.fetch_add(1, std::memory_order_relaxed)) {
        transform.ifft(spectrum, frameBuffer, c);
        float* row = frameBuffer.row(static_cast<std::size_t>(c));
        // With F = 1024 and n = 256, T = 256 and E = 768, so samples 0–255 rise, samples 768–1023
        // fall and the middle 512 keep full weight.
        if (prepared.taperLength >= 2) {
            kernels::multiply(row, taper.data, half);
            kernels::multiply(row + end, taper.data + half, half);
        }
        kernels::scale(row, size, currentScale);
    }
}

void OverlapAddOutTukey::afterWork()
{
    if (currentDropped) return;
    const std::size_t p = currentPosition;
    const std::size_t size = prepared.input.fftSize;
    const std::size_t channels = prepared.input.channels;
    float* output = out.buffer.data();
    // overlapAdd gets the running sum, the new frame and the advance p, and writes column c of the
    // interleaved p × channels output with stride channels.
    if (p != 0)
        for (std::size_t c = 0; c < channels; ++c)
            kernels::overlapAdd(overlap.row(c), frameBuffer.row(c), size, p, output + c, channels);
    out.audio({output, {p, channels}}, out.owner);
}

}  // namespace tavrin
