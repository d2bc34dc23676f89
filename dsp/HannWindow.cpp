/*
 * Fills a span of a periodic Hann window; `first` lets a caller start past sample 0 or fill a
 * window in parts.
 */
#include "dsp/HannWindow.h"

#include <cmath>

namespace tavrin {

void hannWindow(float* w, std::size_t count, std::size_t first, std::size_t period, float peak) noexcept
{
    const float step = 6.2831855f / static_cast<float>(period);
    for (std::size_t k = 0; k < count; ++k)
        w[k] = peak * (0.5f - 0.5f * std::cos(static_cast<float>(first + k) * step));
}

}  // namespace tavrin
