/*
 * Turns each block of samples into one spectrum per channel. A frame is a zero-padded row of
 * fftSize floats holding, centred, the previous block under a rising half Hann window and then the
 * current block under the falling half. beforeWork writes the falling half, work transforms the
 * channels in parallel, and afterWork writes the current block's rising half to open the next
 * frame before sending the spectrum on.
 */
#include "dsp/OverlapAddInHann.h"

#include "dsp/BlockKernels.h"
#include "dsp/HannWindow.h"
#include "dsp/StreamShape.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tavrin {

OverlapAddInHann::OverlapAddInHann(ParPool* taskPool, float marginSeconds) : ParFilter(taskPool), margin(marginSeconds)
{
}

OverlapAddInHann::~OverlapAddInHann() = default;

// Zero padding of ceil(fs·margin) samples plus room for two blocks, rounded up to a power of two,
// with 1 becoming 2: n = 512, fs = 48000 and a margin of 0.005 s give 240 + 1024 = 1264, hence
// 2048.
int OverlapAddInHann::fftLength(int n, double fs, float marginSeconds)
{
    const auto zeros = static_cast<long long>(std::ceil(fs * static_cast<double>(marginSeconds)));
    const long long length = zeros + 2LL * n;
    if (length <= 0) return 0;
    if (length == 1) return 2;
    return static_cast<int>(std::bit_ceil(static_cast<unsigned long long>(length)));
}

std::optional<double> OverlapAddInHann::getLatency() const
{
    // The padding before the two-block span plus one block, in seconds: 2048 and 512 at 48 kHz
    // give (1024 / 2 + 512) / 48000 ≈ 21.3 ms.
    return ((out.fftSize - 2 * out.n) / 2 + in.n) / in.fs;
}

bool OverlapAddInHann::announceFFTSize(const AudioNode& port)
{
    // A rate that is not positive (0 = not set) leaves the parameters as they are.
    if (port.n == 0 || !(port.fs > 0.0)) return true;
    const int size = fftLength(port.n, port.fs, margin);
    if (out.fftSize == size && out.n == port.n) return true;
    out.n = port.n;
    out.fftSize = size;
    return out.onSetFFTSize(this);
}

bool OverlapAddInHann::onSetN(AudioNodeBase* caller)
{
    if (caller == &out && in.n != out.n) {
        in.n = out.n;
        in.onSetN(this);
    }
    return announceFFTSize(fromInput(caller) ? static_cast<AudioNode&>(in) : out);
}

bool OverlapAddInHann::onSetFs(AudioNodeBase* caller)
{
    bool result = true;
    if (fromInput(caller)) {
        if (!sameRate(out.fs, in.fs)) {
            out.fs = in.fs;
            result = out.onSetFs(this);
        }
    } else if (!sameRate(in.fs, out.fs)) {
        in.fs = out.fs;
        result = in.onSetFs(this);
    }
    // A new rate never changes the FFT size of a prepared graph.
    if (in.prepared) return result;
    return announceFFTSize(fromInput(caller) ? static_cast<AudioNode&>(in) : out);
}

bool OverlapAddInHann::onSetFFTSize(AudioNodeBase*)
{
    if (in.n == out.n) return true;
    in.n = out.n;
    return in.onSetN(this);
}

void OverlapAddInHann::prepare(AudioNodeBase* caller)
{
    const StreamShape input = StreamShape::ofParameters(in);
    const std::size_t size = StreamShape::ofParameters(out).fftSize;
    // Per-block state starts afresh: windowFrames = 0 makes the first block compute the windows,
    // and previousFrames = 0 places that block at offset.
    transform = REALFFT<float>(size, input.channels);
    halfWindowStorage.assign(input.frames, 0.0f);
    halfWindow = {halfWindowStorage.data(), {input.frames}};
    fallingWindow.assign(input.frames, 0.0f);
    windowFrames = 0;
    frameBufferStorage.assign(input.channels * size, 0.0f);
    frameBuffer = {frameBufferStorage.data(), {input.channels, size}};
    previousFrames = 0;

    Filter::prepare(caller);

    // Read after Filter::prepare. Blocks are processed only when two of them fit a power-of-two
    // size, the channels match and there are size/2 + 1 bins; offset centres the two blocks: (2048
    // − 1024) / 2 = 512.
    prepared = {};
    prepared.input = input;
    prepared.output = StreamShape::ofBuffer(out);
    const bool fits = size >= 2 && std::has_single_bit(size) && size >= 2 * input.frames;
    prepared.offset = fits ? (size - 2 * input.frames) / 2 : 0;
    prepared.valid = fits && input.frames > 0 && prepared.output.channels == input.channels &&
                     prepared.output.bins == size / 2 + 1;
}

void OverlapAddInHann::audio(mtrixref<float, 2> block, AudioNodeBase* caller)
{
    const std::size_t limit = prepared.input.frames;
    // A frame holds two prepared blocks, so a longer input block goes in pieces: 1300 frames at
    // 512 go as 512, 512 and 276.
    if (!fromInput(caller) || limit == 0 || block.dim[0] <= limit) {
        ParFilter::audio(block, caller);
        return;
    }
    for (std::size_t start = 0; start < block.dim[0]; start += limit) {
        const mtrixref<float, 2> piece{block.row(start), {std::min(limit, block.dim[0] - start), block.dim[1]}};
        in.block = piece;
        ParFilter::audio(piece, caller);
    }
}

cmtrixref<float, 2> OverlapAddInHann::outputSpectrum() noexcept
{
    float* re = out.buffer.data();
    const std::size_t channels = prepared.input.channels, bins = prepared.output.bins;
    return {re, re + channels * bins, {channels, bins}, {bins, 1}};
}

void OverlapAddInHann::beforeWork()
{
    // A block is dropped and counted when preparation found no valid shape or its channel count
    // differs; an empty block only passes on the spectrum already in the buffer.
    nextChannel.store(0, std::memory_order_relaxed);
    const mtrixref<float, 2> x = in.block;
    currentFrames = x.dim[0];
    currentDropped = !prepared.valid || (currentFrames > 0 && x.dim[1] != prepared.input.channels);
    if (currentDropped) {
        droppedBlocks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (currentFrames == 0) return;

    // The window depends on the block length alone: the chains send one length, so it is
    // computed once, not per block.
    const std::size_t m = currentFrames;
    if (m != windowFrames) {
        hannWindow(halfWindow.data, m, 1, 2 * (m + 1), 0.5f);
        // The two weights a sample gets, one in each of its two frames, sum to 0.5: for m = 3 the
        // period is 8, the rising weights are 0.0732, 0.25, 0.4268 and the falling ones 0.4268,
        // 0.25, 0.0732.
        for (std::size_t k = 0; k < m; ++k) fallingWindow[k] = 0.5f - halfWindow.data[k];
        windowFrames = m;
    }

    // The falling half of this block, after the rising half of the previous one. What lies
    // beyond is cleared: a block shorter than the one two before would otherwise leave that
    // block's samples in the frame, to be transformed and added a second time.
    const std::size_t channels = prepared.input.channels;
    const std::size_t start = prepared.offset + static_cast<std::size_t>(previousFrames);
    const std::size_t rowLength = prepared.output.fftSize;
    kernels::windowIntoRows(x.data, x.dim[1], m, channels, fallingWindow.data(), frameBuffer.data + start, rowLength);
    const std::size_t end = prepared.offset + 2 * prepared.input.frames;
    for (std::size_t c = 0; c < channels; ++c) {
        float* row = frameBuffer.row(c);
        std::fill(row + start + m, row + end, 0.0f);
    }
}

void OverlapAddInHann::work()
{
    if (currentFrames == 0 || currentDropped) return;
    const cmtrixref<float, 2> spectrum = outputSpectrum();
    const auto channels = static_cast<int>(prepared.input.channels);
    // Threads claim channels from the shared counter until none is left, so each channel is
    // transformed once.
    for (int c = nextChannel.fetch_add(1, std::memory_order_relaxed); c < channels;
         c = nextChannel.fetch_add(1, std::memory_order_relaxed))
        transform.fft(frameBuffer, spectrum, c);
}

void OverlapAddInHann::afterWork()
{
    if (currentDropped) return;
    if (currentFrames == 0) {
        out.FFTAudio(outputSpectrum(), 0, out.owner);
        return;
    }
    // The rising half of this block, where the next frame's data begins.
    const mtrixref<float, 2> x = in.block;
    // Written only after the transform has read the frame, over the previous rising half at
    // offset; FFTAudio then gets the previous block's length, which is where this block began in
    // the frame.
    kernels::windowIntoRows(x.data, x.dim[1], currentFrames, prepared.input.channels, halfWindow.data,
                            frameBuffer.data + prepared.offset, prepared.output.fftSize);
    out.FFTAudio(outputSpectrum(), previousFrames, out.owner);
    previousFrames = static_cast<std::int32_t>(currentFrames);
}

}  // namespace tavrin
