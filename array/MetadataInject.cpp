#include "array/MetadataInject.h"

#include "graph/HotLoop.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

namespace {

// A frame is published once per device block and copied in well under a microsecond; a few
// re-reads cover any real overlap and keep the audio thread's cost bounded.
constexpr int frameReadAttempts = 4;
// Half-codes beyond this would leave the range where doubles hold integers exactly.
constexpr double halfCodeLimit = 4503599627370496.0;  // 2^52

// The sample x on the grid of two steps plus `bit`: 2·floor(x·k/2 + 1/2) + bit steps.
inline float restamp(float x, double halfMultiplier, double bit, float step) noexcept
{
    double halfCodes = static_cast<double>(x) * halfMultiplier;
    halfCodes = halfCodes < -halfCodeLimit ? -halfCodeLimit : halfCodes;
    halfCodes = halfCodes > halfCodeLimit ? halfCodeLimit : halfCodes;
    halfCodes = halfCodes == halfCodes ? halfCodes : 0.0;  // NaN
    const double code = 2.0 * std::floor(halfCodes + 0.5) + bit;
    return static_cast<float>(code) * step;
}

// One frame: the carriers get their bits, the other channels are only re-quantised. A hot loop:
// the floor vectorises only where the CPU has a rounding instruction (SSE4.1 and later), and the
// clamp and NaN selections only because this file is built without trapping math (the build
// sets -fno-trapping-math on it; no floating-point exception is ever enabled here).
ORBIPHON_HOT_LOOP
void restampFrame(const float* x, float* y, std::size_t carriers, std::size_t channels, const std::uint32_t* bits,
                  double halfMultiplier, float step) noexcept
{
    for (std::size_t c = 0; c < carriers; ++c)
        y[c] = restamp(x[c], halfMultiplier, static_cast<double>(static_cast<std::int32_t>(bits[c])), step);
    for (std::size_t c = carriers; c < channels; ++c) y[c] = restamp(x[c], halfMultiplier, 0.0, step);
}

}  // namespace

MetadataInject::MetadataInject(const Metadata* source) : metadata(source) {}

void MetadataInject::refreshBits(double multiplier) noexcept
{
    HeaderFrame frame;
    switch (metadata->readLatestFrame(frame, frameReadAttempts)) {
    case Metadata::FrameRead::none:
        bits.fill(0);
        return;
    case Metadata::FrameRead::torn:
        return;  // the previous block's bits: the header repeats in every frame
    case Metadata::FrameRead::stable:
        break;
    }
    const auto carriers = frame.validCarriers();
    for (int w = 0; w < headerWordCount; ++w) {
        const std::uint16_t word = readHeaderWord(carriers, frame.channels, w, multiplier);
        for (int i = 0; i < headerBitsPerWord; ++i)
            bits[static_cast<std::size_t>(w * headerBitsPerWord + i)] = (word >> i) & 1u;
    }
}

void MetadataInject::audio(mtrixref<float, 2> block, AudioNodeBase* caller)
{
    if (!fromInput(caller)) {
        Filter::audio(block, caller);
        return;
    }
    const double k = metadata->multiplier.load(std::memory_order_relaxed);
    refreshBits(k);

    const auto outChannels = static_cast<std::size_t>(std::max(out.nch, 0));
    const std::size_t capacity = outChannels > 0 ? out.buffer.size() / outChannels : 0;
    const std::size_t frames = std::min({block.dim[0], static_cast<std::size_t>(std::max(out.n, 0)), capacity});
    const std::size_t channels = std::min(block.dim[1], outChannels);
    const std::size_t carriers = std::min(channels, headerChannels);
    const double halfMultiplier = k * 0.5;
    const auto step = static_cast<float>(1.0 / k);

    for (std::size_t f = 0; f < frames; ++f)
        restampFrame(block.row(f), out.buffer.data() + f * outChannels, carriers, channels, bits.data(), halfMultiplier,
                     step);
    out.push(frames);
}

}  // namespace tavrin
