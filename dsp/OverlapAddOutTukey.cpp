#include "dsp/OverlapAddOutTukey.h"

#include "dsp/BlockKernels.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tavrin {

OverlapAddOutTukey::OverlapAddOutTukey(ParPool* taskPool) : ParFilter(taskPool) {}

OverlapAddOutTukey::~OverlapAddOutTukey() = default;

bool OverlapAddOutTukey::onSetFFTSize(AudioNodeBase*)
{
    if (out.n == in.n) return true;
    out.n = in.n;
    return out.onSetN(this);
}

void OverlapAddOutTukey::prepare(AudioNodeBase* caller)
{
    const auto size = static_cast<std::size_t>(std::max(in.fftSize, 0));
    const auto frames = static_cast<std::size_t>(std::max(in.n, 0));
    const auto channels = static_cast<std::size_t>(std::max(out.nch, 0));
    const bool fits = size >= 2 && std::has_single_bit(size) && size >= 2 * frames;
    const std::size_t taperLength = fits ? size - 2 * frames : 0;

    transform = REALFFT<float>(size, static_cast<std::size_t>(std::max(in.nch, 0)));
    taperStorage.assign(taperLength, 0.0f);
    for (std::size_t k = 0; k < taperLength; ++k)
        taperStorage[k] = 0.5f - 0.5f * std::cos(static_cast<float>(k) * (6.2831855f / static_cast<float>(taperLength)));
    taper = {taperStorage.data(), {taperLength}};
    frameBufferStorage.assign(channels * size, 0.0f);
    frameBuffer = {frameBufferStorage.data(), {channels, size}};
    overlapStorage.assign(channels * size, 0.0f);
    overlap = {overlapStorage.data(), {channels, size}};

    Filter::prepare(caller);

    prepared = {};
    prepared.channels = channels;
    prepared.blockFrames = frames;
    prepared.fftSize = size;
    prepared.taperLength = taperLength;
    prepared.bins = size / 2 + 1;
    prepared.outputFrames = channels > 0 ? out.buffer.size() / channels : 0;
    prepared.valid = fits && channels > 0 && in.nch == out.nch;
}

void OverlapAddOutTukey::beforeWork()
{
    nextChannel.store(0, std::memory_order_relaxed);
    const cmtrixref<float, 2> spectrum = in.spectrum;
    const int position = in.position;
    const auto limit = std::min({prepared.blockFrames, prepared.fftSize, prepared.outputFrames});
    currentDropped = !prepared.valid || position < 0 || static_cast<std::size_t>(position) > limit ||
                     (position > 0 && (spectrum.dim[0] != prepared.channels || spectrum.dim[1] != prepared.bins ||
                                       spectrum.stride[1] != 1));
    if (currentDropped) {
        droppedFrames.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    currentPosition = static_cast<std::size_t>(position);
    currentScale = outputGain.load(std::memory_order_relaxed) * (1.0f / static_cast<float>(prepared.fftSize));
}

void OverlapAddOutTukey::work()
{
    if (currentDropped || currentPosition == 0) return;
    const cmtrixref<float, 2> spectrum = in.spectrum;
    const std::size_t size = prepared.fftSize;
    const std::size_t half = prepared.taperLength / 2;  // T
    const std::size_t end = size - half;               // E
    const auto channels = static_cast<int>(prepared.channels);
    for (int c = nextChannel.fetch_add(1, std::memory_order_relaxed); c < channels;
         c = nextChannel.fetch_add(1, std::memory_order_relaxed)) {
        transform.ifft(spectrum, frameBuffer, c);
        float* row = frameBuffer.row(static_cast<std::size_t>(c));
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
    const std::size_t size = prepared.fftSize;
    const std::size_t channels = prepared.channels;
    float* output = out.buffer.data();
    if (p != 0)
        for (std::size_t c = 0; c < channels; ++c)
            kernels::overlapAdd(overlap.row(c), frameBuffer.row(c), size, p, output + c, channels);
    out.audio({output, {p, channels}}, out.owner);
}

}  // namespace tavrin
