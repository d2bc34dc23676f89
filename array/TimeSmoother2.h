#pragma once
// State of the energy-weighted exponential smoother of the parametric stage's band matrices:
// per row (band) the level and the matrix of the previous frame, and one coefficient.

#include <cstddef>
#include <vector>

namespace tavrin {

class TimeSmoother2 {
public:
    TimeSmoother2() = default;
    // rows x cols zeros; coefficient = expf(-(rows - 1) / (seconds * rate)) in single
    // precision. The coefficient is 0 when seconds * rate is not positive (no smoothing) and
    // when there are no rows.
    TimeSmoother2(int rows, int cols, float rate, float seconds);

    [[nodiscard]] std::size_t rows() const noexcept { return lastLevel.size(); }
    [[nodiscard]] std::size_t cols() const noexcept { return rows() == 0 ? 0 : lastValue.size() / rows(); }
    // Row r of lastValue.
    [[nodiscard]] float* value(std::size_t r) noexcept { return lastValue.data() + r * cols(); }

    std::vector<float> lastLevel;  // rows
    std::vector<float> lastValue;  // rows x cols, row-major
    float coefficient = 0.0f;
};

}  // namespace tavrin
