/*
 * Implements the band matrix smoother declared in the header. The constructor sizes the per-row
 * state and derives the coefficient. weights() turns the row's last level and the new level into
 * the two blend factors. smooth() and finishSmoothing() both end in blendFrom(), which blends only
 * the floats that may be non-zero, then stores the level and that extent for the next frame.
 */
#include "array/TimeSmoother2.h"

#include "dsp/Blend.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

TimeSmoother2::TimeSmoother2(int rowCount, int colCount, float rate, float seconds)
    : lastLevel(static_cast<std::size_t>(std::max(rowCount, 0)), 0.0f),
      lastValue(static_cast<std::size_t>(std::max(rowCount, 0)) * static_cast<std::size_t>(std::max(colCount, 0)), 0.0f),
      inUse(static_cast<std::size_t>(std::max(rowCount, 0)), 0)
{
    const float span = seconds * rate;
    // The exponent uses rowCount - 1, not the column count: with 5 rows and seconds * rate = 4 the
    // coefficient is exp(-1), about 0.368.
    if (rowCount > 0 && span > 0.0f) coefficient = std::exp(-static_cast<float>(rowCount - 1) / span);
}

TimeSmoother2::Weights TimeSmoother2::weights(std::size_t r, float level) const noexcept
{
    const float alpha = coefficient;
    const float previous = lastLevel[r];
    float s = (1.0f - alpha) * level + alpha * previous;
    // s is 0 when both terms are 0, and then both numerators are 0 too, so dividing by 1 gives
    // weights of 0 instead of NaN.
    if (s == 0.0f) s = 1.0f;
    return {alpha * previous / s, (1.0f - alpha) * level / s};
}

void TimeSmoother2::smooth(std::size_t r, float level, float* matrix, std::size_t used) noexcept
{
    blendFrom(r, level, matrix, 0, used);
}

void TimeSmoother2::finishSmoothing(std::size_t r, float level, float* matrix, std::size_t blended) noexcept
{
    blendFrom(r, level, matrix, blended, blended);
}

void TimeSmoother2::blendFrom(std::size_t r, float level, float* matrix, std::size_t from, std::size_t used) noexcept
{
    const Weights w = weights(r, level);
    // Both weights are finite and not negative, so where both matrices hold 0 the average is +0,
    // as the skipped floats already are.
    const std::size_t live = std::min(std::max(used, inUse[r]), cols());
    if (live > from) blas::saxpbyAndKeep(live - from, w.remembered, value(r) + from, w.fresh, matrix + from);
    lastLevel[r] = level;
    // Stored so the next frame still blends and decays floats that this one left non-zero.
    inUse[r] = live;
}

void TimeSmoother2::reset(std::size_t r) noexcept
{
    lastLevel[r] = 0.0f;
    std::fill(value(r), value(r) + cols(), 0.0f);
    inUse[r] = 0;
}

}  // namespace tavrin
