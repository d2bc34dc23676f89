#pragma once
// The window and frame layout of the overlap-add analysis (OverlapAddInHann) for constant
// blocks of n frames, for filters that must predict how a signal appears in its frames. A
// frame of F samples holds, from T = (F − 2n)/2 on, the previous block under the rising half
// and the current block under the falling half of one window of 2n samples; the rest is zero.
// The analysis computes the same values per block by complex rotation in single precision;
// these are the closed form, in double.

#include <cmath>
#include <cstddef>
#include <numbers>

namespace tavrin {

// First sample of the window in the frame: T.
[[nodiscard]] constexpr std::size_t analysisWindowOffset(std::size_t fftSize, std::size_t blockFrames) noexcept
{
    return (fftSize - 2 * blockFrames) / 2;
}

// Window value i (0 … 2n − 1): 0.25·(1 − cos((i + 1)·π/(n + 1))) rising over the first n
// samples, mirrored over the next n, so that the halves every sample receives sum to 0.5.
[[nodiscard]] inline double analysisWindow(std::size_t i, std::size_t blockFrames) noexcept
{
    const std::size_t k = i < blockFrames ? i : 2 * blockFrames - 1 - i;
    const double step = std::numbers::pi / static_cast<double>(blockFrames + 1);
    return 0.25 * (1.0 - std::cos(static_cast<double>(k + 1) * step));
}

}  // namespace tavrin
