#pragma once
// The Hann window, in one place: the analysis takes the rising half of one (peak 0.5), the
// synthesis a whole one as the taper of its Tukey window.

#include <cstddef>

namespace tavrin {

// Samples first … first + count − 1 of a periodic Hann window of `period` samples and peak
// `peak`: w[k] = peak·(0.5 − 0.5·cos(2π·(first + k)/period)), in single precision with 2π as
// the float 6.2831855; exactly 0 at sample 0. One cosine per sample: compute a window when it
// changes, not per block. Allocates nothing; any thread.
void hannWindow(float* w, std::size_t count, std::size_t first, std::size_t period, float peak) noexcept;

}  // namespace tavrin
