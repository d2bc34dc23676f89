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

    // [audio thread] Averages row r's new `matrix` (cols floats, of which only the first `used`
    // may be non-zero) with the earlier frames' in proportion to their levels, in place:
    // matrix = (a A / s) lastValue + ((1 - a) E / s) matrix with s = (1 - a) E + a A (1 when it is
    // 0), a the coefficient, A the last level, E = `level` (finite); then remembers both. Floats
    // that neither this matrix nor an earlier one can have made non-zero stay 0 and are skipped.
    void smooth(std::size_t r, float level, float* matrix, std::size_t used) noexcept;
    // The two weights smooth() gives row r at `level`: of lastValue and of the new matrix.
    struct Weights {
        float remembered, fresh;
    };
    [[nodiscard]] Weights weights(std::size_t r, float level) const noexcept;
    // [audio thread] smooth() for a caller that has blended the first `blended` floats itself,
    // as value(r)[i] = matrix[i] = remembered * value(r)[i] + fresh * matrix[i] with weights(r,
    // level): blends whatever else may be non-zero and remembers the level.
    void finishSmoothing(std::size_t r, float level, float* matrix, std::size_t blended) noexcept;
    // [audio thread] Forgets row r: last level and value 0.
    void reset(std::size_t r) noexcept;

    std::vector<float> lastLevel;  // rows
    std::vector<float> lastValue;  // rows x cols, row-major
    // Per row, how many leading floats of lastValue may be non-zero (the rest are 0).
    std::vector<std::size_t> inUse;
    float coefficient = 0.0f;

private:
    // Blends the floats from `from` up to those that may be non-zero (the first `used` of the new
    // matrix, and those of the remembered one), then remembers.
    void blendFrom(std::size_t r, float level, float* matrix, std::size_t from, std::size_t used) noexcept;
};

}  // namespace tavrin
