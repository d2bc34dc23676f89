#include "array/MetadataDecode.h"

#include <array>
#include <cmath>

namespace tavrin {

namespace {

// The writer publishes one frame per block (milliseconds apart) and a copy takes well under a
// microsecond, so a second read practically always succeeds; the bound only keeps a pass finite.
constexpr int frameReadAttempts = 1000;
constexpr std::size_t channelsForTemperatureWord = 17;  // word 1 starts at channel 16

void measureStep(Metadata& metadata)
{
    std::array<float, Metadata::ringLength> samples;
    if (!metadata.snapshotSamples(samples)) return;  // too few yet: the multiplier stays
    const double step = metadata.scaleDetector.scale({std::span<const float>(samples), std::span<const float>()});
    const bool found = isPlausibleStep(step);
    metadata.stepFound.store(found, std::memory_order_relaxed);
    metadata.multiplier.store(found ? 2.0 / step : metadata.defaultMultiplier, std::memory_order_relaxed);
}

}  // namespace

bool isPlausibleStep(double step) noexcept
{
    return step >= smallestPlausibleStep && step <= largestPlausibleStep;
}

std::optional<double> decodeStreamMetadata(Metadata& metadata, TemperatureSink& sink)
{
    measureStep(metadata);
    const double k = metadata.multiplier.load(std::memory_order_relaxed);

    HeaderFrame frame;
    const auto read = metadata.readLatestFrame(frame, frameReadAttempts);
    if (read == Metadata::FrameRead::torn) return std::nullopt;

    double temperature = fallbackTemperatureCelsius;
    if (read == Metadata::FrameRead::stable && frame.channels >= 1) {
        const auto carriers = frame.validCarriers();
        const auto marker = static_cast<std::int16_t>(readHeaderWord(carriers, frame.channels, 0, k));
        if (marker == metadata.marker)
            temperature = frame.channels < channelsForTemperatureWord
                              ? 0.0
                              : temperatureFromWord(readHeaderWord(carriers, frame.channels, 1, k));
    }
    sink.setTemperature(temperature);
    return temperature;
}

}  // namespace tavrin
