/*
 * Sizes, exposes and frees the buffer a source pushes, using the stored stream parameters.
 */
#include "graph/AudioSource.h"

#include <algorithm>

namespace tavrin {

namespace {
// Zero or negative counts become 0, so unset parameters give an empty buffer instead of a huge
// size.
std::size_t nonNegative(int v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }
}  // namespace

void AudioSource::prepare(AudioNodeBase* caller)
{
    const std::size_t channels = nonNegative(nch);
    // With nch 2 and fftSize 1024 this is 2·2·513 = 2052 floats.
    const std::size_t size = fftSize != 0 ? channels * 2 * bins() : channels * nonNegative(n);
    buffer.assign(size, 0.0f);
    prepared = true;
    floodPrepare(caller);
}

void AudioSource::release(AudioNodeBase* caller)
{
    buffer.clear();
    // clear alone keeps the capacity; shrink_to_fit asks for the memory back.
    buffer.shrink_to_fit();
    prepared = false;
    floodRelease(caller);
}

mtrixref<float, 2> AudioSource::blockView() noexcept
{
    return {buffer.data(), {nonNegative(n), nonNegative(nch)}};
}

cmtrixref<float, 2> AudioSource::spectrumView() noexcept
{
    const std::size_t channels = nonNegative(nch);
    const std::size_t b = bins();
    // A buffer too small for the spectral layout, such as one sized for a time-domain stream,
    // gives an empty view.
    if (buffer.size() < channels * 2 * b) return {};
    float* re = buffer.data();
    // All real parts come first, then all imaginary parts, with a channel stride of b and a bin
    // stride of 1.
    return {re, re + channels * b, {channels, b}, {b, 1}};
}

}  // namespace tavrin
