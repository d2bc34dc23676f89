#pragma once
// What the device input makes of the stream parameters a chain asks for. The device cannot
// change its rate (a JACK server's rate is the server's), so it picks the offered rate nearest
// to the request, and without a block length of its own it takes 4 ms at that rate.

#include <vector>

namespace tavrin {

// The offered rate nearest to `requested` (smallest absolute difference; the first in the
// device's order on a tie); 0 when nothing is offered.
[[nodiscard]] double nearestRate(const std::vector<double>& offered, double requested) noexcept;

// 4 ms at `rate`, as 4 · (trunc(rate) / 1000) frames: 176 at 44.1 kHz, 192 at 48 kHz, 352 at
// 88.2 kHz, 384 at 96 kHz; 0 for a rate that is not a positive finite number below 2^31.
[[nodiscard]] int fourMillisecondFrames(double rate) noexcept;

}  // namespace tavrin
