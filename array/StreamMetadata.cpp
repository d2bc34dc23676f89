#include "array/StreamMetadata.h"

#include <algorithm>

namespace tavrin {

// The audio threads read and write these without locks.
static_assert(std::atomic<float>::is_always_lock_free && std::atomic<double>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free);

Metadata::Metadata(bool capture, std::int32_t headerMarker, double fallbackMultiplier)
    : marker(headerMarker), captureRing(capture), defaultMultiplier(fallbackMultiplier)
{
}

void Metadata::resetStream(std::size_t channels) noexcept
{
    frameChannels.store(channels, std::memory_order_relaxed);
    latestFrame.store(nullptr, std::memory_order_release);
    sampleCount.store(0, std::memory_order_release);
    multiplier.store(defaultMultiplier, std::memory_order_relaxed);
}

void Metadata::publishFrame(std::span<const float> values, std::size_t channels) noexcept
{
    // The half that is not published; readers of the published one are left alone.
    FrameHalf& half = latestFrame.load(std::memory_order_relaxed) == &frameBuffer[0] ? frameBuffer[1] : frameBuffer[0];
    const std::uint64_t generation = half.generation.load(std::memory_order_relaxed);
    half.generation.store(generation + 1, std::memory_order_relaxed);
    // Release on every value: a reader that sees one of them also sees the odd generation.
    half.channels.store(channels, std::memory_order_release);
    const std::size_t count = std::min(values.size(), headerChannels);
    for (std::size_t c = 0; c < count; ++c) half.values[c].store(values[c], std::memory_order_release);
    half.generation.store(generation + 2, std::memory_order_release);
    latestFrame.store(&half, std::memory_order_release);
}

bool Metadata::copyIfStable(const FrameHalf& half, HeaderFrame& frame) const noexcept
{
    const std::uint64_t before = half.generation.load(std::memory_order_acquire);
    if (before % 2 != 0) return false;
    // Acquire on every value keeps the second generation load behind all of them.
    frame.channels = half.channels.load(std::memory_order_acquire);
    const std::size_t count = std::min(frame.channels, headerChannels);
    for (std::size_t c = 0; c < count; ++c) frame.carriers[c] = half.values[c].load(std::memory_order_acquire);
    return half.generation.load(std::memory_order_relaxed) == before;
}

Metadata::FrameRead Metadata::readLatestFrame(HeaderFrame& frame, int attempts) const noexcept
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const FrameHalf* half = latestFrame.load(std::memory_order_acquire);
        if (half == nullptr) return FrameRead::none;
        if (copyIfStable(*half, frame)) return FrameRead::stable;
    }
    return FrameRead::torn;
}

void Metadata::appendChannelZero(const float* interleaved, std::size_t frames, std::size_t channels) noexcept
{
    const std::uint64_t first = sampleCount.load(std::memory_order_relaxed);
    // Of a block longer than the ring only its newest ringLength samples would survive.
    const std::size_t skipped = frames > ringLength ? frames - ringLength : 0;
    for (std::size_t f = skipped; f < frames; ++f)
        sampleRing[(first + f) % ringLength].store(interleaved[f * channels], std::memory_order_relaxed);
    // An add rather than a store: a reset that lands meanwhile is not undone.
    sampleCount.fetch_add(frames, std::memory_order_release);
}

bool Metadata::snapshotSamples(std::span<float, ringLength> out) const noexcept
{
    const std::uint64_t count = sampleCount.load(std::memory_order_acquire);
    if (count < ringLength) return false;
    const auto oldest = static_cast<std::size_t>(count % ringLength);
    for (std::size_t i = 0; i < ringLength; ++i)
        out[i] = sampleRing[(oldest + i) % ringLength].load(std::memory_order_relaxed);
    return true;
}

}  // namespace tavrin
