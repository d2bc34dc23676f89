#include "array/SteeringVector.h"

#include "graph/HotLoop.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

namespace {

// Neighbouring grid rows and the fraction between them for the table coordinate `at`, both
// rows clamped into [0, rows - 1] (then equal, so the fraction does not matter).
struct Span {
    std::size_t lo, hi;
    float fraction;
};

Span spanAt(float at, std::size_t rows) noexcept
{
    const float last = static_cast<float>(rows - 1);
    const float lo = std::clamp(std::floor(at), 0.0f, last);
    const float hi = std::clamp(std::ceil(at), 0.0f, last);
    return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), at - lo};
}

}  // namespace

ORBIPHON_HOT_LOOP
std::size_t steeringVectors(const Spherharm& grid, std::size_t channels, const DirectionWeights& weights,
                            const DirectionVectors& directions, std::size_t count, float* rows,
                            std::size_t rowStride) noexcept
{
    const std::size_t nAz = grid.azimuth.view.dim[0];
    const std::size_t nEl = grid.elevation.view.dim[0];
    if (nAz == 0 || nEl == 0) return 0;
    channels = std::min(channels, grid.azimuth.view.dim[1]);
    std::size_t written = 0;
    for (std::size_t d = 0; d < std::min<std::size_t>(count, 16); ++d) {
        const float x = directions(d, 0), y = directions(d, 1), z = directions(d, 2), w = weights(d);
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(w)) continue;
        const float a = (std::atan2(y, x) * 0.15915494f + 0.5f) * static_cast<float>(nAz - 1);
        Span az = spanAt(a, nAz);
        if (std::ceil(a) >= static_cast<float>(nAz)) az = {0, 0, a};
        const Span el = spanAt((z * 0.5f + 0.5f) * static_cast<float>(nEl - 1), nEl);
        const float* az0 = grid.azimuth.view.row(az.lo);
        const float* az1 = grid.azimuth.view.row(az.hi);
        const float* el0 = grid.elevation.view.row(el.lo);
        const float* el1 = grid.elevation.view.row(el.hi);
        float* row = rows + written * rowStride;
        for (std::size_t c = 0; c < channels; ++c)
            row[c] = ((az0[c] + az.fraction * (az1[c] - az0[c])) * (el0[c] + el.fraction * (el1[c] - el0[c]))) * w;
        ++written;
    }
    return written;
}

}  // namespace tavrin
