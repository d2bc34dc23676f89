#pragma once
// Rules the input chains share for block lengths and rates.

#include <cstdint>

namespace tavrin {

class AudioNode;
class AudioNodeBase;
class Oversample;

namespace chainRates {

// Every chain works in blocks of about this many seconds (the device's block, the reblocking).
inline constexpr float blockSeconds = 0.004f;
// Below this rate the chains raise the rate by two before the resampler.
inline constexpr double oversampleBelowHz = 88200.0;

// The device's block: trunc(0.004 · fs) frames (192 at 48 kHz, 176 at 44.1 kHz); 0 for a rate
// that is not a positive finite number.
[[nodiscard]] std::int32_t deviceBlockFrames(double fs) noexcept;
// 2 below 88.2 kHz (or for a rate that is not a number), else 1.
[[nodiscard]] std::int32_t oversamplingFactor(double fs) noexcept;
// Stores `factor` in the oversampler and re-announces its output rate, FFT size and block
// length from its output port where they differ from what it passed on with its old factor.
void setOversamplingFactor(Oversample& oversample, std::int32_t factor);
// Sets `port`'s rate to fs and floods it from there, when it differs (a tracker's output side
// following the device side).
void passRate(AudioNode& port, double fs);
// Asks the device side for its 4 ms blocks: sets in.n and floods it from `in` with `chain` as
// the caller, when it differs and the rate gives one.
void askDeviceBlock(AudioNode& in, AudioNodeBase* chain);
// Reblocked blocks per host block of n frames at fs: trunc(⌊n/2⌋ + fs · 0.004) / n (integer
// division); 0 when fs or n is unknown.
[[nodiscard]] std::int32_t blocksPerHostBlock(double fs, int n) noexcept;

}  // namespace chainRates
}  // namespace tavrin
