#pragma once
// One pass of a chain's metadata thread, shared by the three ambisonic chains: measure the
// quantisation step of channel 0, read the marker and temperature words from the latest frame,
// and hand the temperature to the array processor.
//
// The step decides where the least significant bit lies. Channel 0 carries bit 0 of the marker
// (2), which is 0, so its samples take every second code: the measured step is two least
// significant steps and the multiplier is 2/step. Only a finite step between 2^-31 and 2^-7 is
// believed (from 32-bit down to 8-bit samples of full scale ±1); anything else, or fewer than
// 2048 samples since the stream began, leaves the bits to the default multiplier (24 bits).
//
// What the sink receives:
//   no frame yet, no channels, or word 0 ≠ marker (wrong header, wrong step, no array data): 25 °C
//   word 0 = marker but fewer than 17 channels (no temperature word):                        0 °C
//   word 0 = marker and at least 17 channels:                                   word 1 / 256 °C
// A frame that the writer keeps overwriting while it is copied (every one of many re-reads) is
// not guessed at: the pass then passes nothing and the processor keeps its temperature.
//
// Threads: [metadata thread], with the chain's thread mutex held for the whole pass (the
// chain's wake-up and stop take that mutex). Allocates nothing; uses the metadata's detector.

#include "array/StreamMetadata.h"
#include "array/TemperatureSink.h"

#include <optional>

namespace tavrin {

inline constexpr double fallbackTemperatureCelsius = 25.0;
inline constexpr double smallestPlausibleStep = 1.0 / 2147483648.0;  // 2^-31
inline constexpr double largestPlausibleStep = 1.0 / 128.0;          // 2^-7

// [any thread] Whether a measured channel-0 step can be believed.
[[nodiscard]] bool isPlausibleStep(double step) noexcept;

// [metadata thread] One decode pass over `metadata`; returns the temperature passed to `sink`,
// empty when nothing was passed.
std::optional<double> decodeStreamMetadata(Metadata& metadata, TemperatureSink& sink);

}  // namespace tavrin
