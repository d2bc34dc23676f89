#include "array/TimeSmoother2.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

TimeSmoother2::TimeSmoother2(int rowCount, int colCount, float rate, float seconds)
    : lastLevel(static_cast<std::size_t>(std::max(rowCount, 0)), 0.0f),
      lastValue(static_cast<std::size_t>(std::max(rowCount, 0)) * static_cast<std::size_t>(std::max(colCount, 0)), 0.0f)
{
    const float span = seconds * rate;
    if (rowCount > 0 && span > 0.0f) coefficient = std::exp(-static_cast<float>(rowCount - 1) / span);
}

}  // namespace tavrin
