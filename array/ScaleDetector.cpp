#include "array/ScaleDetector.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace tavrin {

namespace {

// Peaks weaker than this share of the zero-frequency energy are not a periodic grid.
constexpr float minimumPeakShare = 0.5f;
// Gap sizes closer than this relative difference count as one size.
constexpr float distinctGapTolerance = 0.001f;
// Gaps at or below this share of the mean gap are rounding residue, not grid steps.
constexpr float residueShareOfMeanGap = 0.001f;

// Round half away from zero in single precision, as the phase unwrapping needs it.
float roundHalfAway(float x) noexcept
{
    return std::trunc(x + std::copysign(0.49999997f, x));
}

}  // namespace

ScaleDetector::ScaleDetector(std::size_t n)
    : length(n),
      bins(n / 2 + 1),
      histogram(n, 0.0f),
      window(n, 0.0f),
      phases(n, 0.0f),
      power(n / 2 + 1, 0.0f),
      spectrumBuffer(2 * (n / 2 + 1), 0.0f),
      values(2 * n, 0.0f),
      gaps(2 * n, 0.0f),
      sortedGaps(2 * n, 0.0f),
      fft(n, 1, FFTUse::occasional)
{
    assert(n >= 8 && (n & (n - 1)) == 0);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = static_cast<float>(i) / static_cast<float>(n);
        window[i] = static_cast<float>(0.5 + 0.5 * std::cos(std::numbers::pi * static_cast<double>(x)));
    }
}

double ScaleDetector::scale(std::array<std::span<const float>, 2> samples)
{
    const std::size_t valueCount = collectDistinctValues(samples);
    if (valueCount < 2) return 0.0;

    const float best = measureGaps(valueCount);
    const std::size_t gapCount = valueCount - 1;
    const float spacing = smallestGapSpacing(gapCount);
    if (spacing == 0.0f || !(best > 0.0f)) return 0.0;  // a single gap size: a ramp, not a grid
    const float den = spacing + best;

    transformGapHistogram(gapCount, best);

    // The grid's period sits near N/4 quarter steps; the search starts below the frequency a
    // period of one spacing would have. A range starting at bin 0 leaves the peak without its
    // lower neighbour and means a single gap size in range: no grid.
    const float lowest = best * 0.25f * static_cast<float>(length) / den;
    const std::size_t hi = 3 * bins / 4;
    if (!(lowest >= 1.0f) || !(lowest < static_cast<float>(hi))) return 0.0;
    const auto lo = static_cast<std::size_t>(lowest);

    const float* re = spectrumBuffer.data();
    const float* im = spectrumBuffer.data() + bins;
    // Powers of the search range and of both its neighbours (hi < bins), so that the peak's
    // neighbours are always computed values.
    for (std::size_t k = lo - 1; k <= hi; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    std::size_t peak = lo;
    for (std::size_t k = lo + 1; k < hi; ++k)
        if (power[k] > power[peak]) peak = k;

    const float peakEnergy = power[peak - 1] + power[peak] + power[peak + 1];
    const float zeroFrequencyEnergy = (re[0] * re[0] + im[0] * im[0]) + 2.0f * (re[1] * re[1] + im[1] * im[1]);
    if (!(peakEnergy / zeroFrequencyEnergy >= minimumPeakShare)) return 0.0;

    const float coarseStep = best * 0.25f * static_cast<float>(length) / static_cast<float>(peak);
    const double step = refineByPhaseDrift(valueCount, coarseStep);
    return std::isfinite(step) && step > 0.0 ? step : 0.0;
}

std::size_t ScaleDetector::collectDistinctValues(std::array<std::span<const float>, 2> samples)
{
    std::size_t count = 0;
    for (const auto span : samples)
        for (const float x : span) {
            if (count == values.size()) break;
            if (std::isfinite(x)) values[count++] = x;
        }
    std::sort(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
    return static_cast<std::size_t>(std::unique(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count)) -
                                    values.begin());
}

float ScaleDetector::measureGaps(std::size_t valueCount)
{
    const std::size_t gapCount = valueCount - 1;
    float sum = 0.0f;
    for (std::size_t i = 0; i < gapCount; ++i) {
        gaps[i] = values[i + 1] - values[i];
        sum += gaps[i];
    }
    const float threshold = residueShareOfMeanGap * sum / static_cast<float>(gapCount);
    float smallest = gaps[0];
    float smallestAbove = 0.0f;
    bool anyAbove = false;
    for (std::size_t i = 0; i < gapCount; ++i) {
        smallest = std::min(smallest, gaps[i]);
        if (gaps[i] > threshold && (!anyAbove || gaps[i] < smallestAbove)) {
            smallestAbove = gaps[i];
            anyAbove = true;
        }
    }
    return anyAbove ? smallestAbove : smallest;
}

float ScaleDetector::smallestGapSpacing(std::size_t gapCount)
{
    std::copy_n(gaps.begin(), gapCount, sortedGaps.begin());
    const auto first = sortedGaps.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(gapCount);
    std::sort(first, last);
    const auto sizes = static_cast<std::size_t>(std::unique(first, last) - first);
    bool found = false;
    float smallest = 0.0f;
    for (std::size_t i = 1; i < sizes; ++i) {
        const float a = sortedGaps[i - 1];
        const float b = sortedGaps[i];
        const float difference = b - a;
        if (std::abs(difference) / std::max(std::abs(a), std::abs(b)) > distinctGapTolerance &&
            (!found || difference < smallest)) {
            smallest = difference;
            found = true;
        }
    }
    return found ? smallest : 0.0f;
}

void ScaleDetector::transformGapHistogram(std::size_t gapCount, float best)
{
    std::fill(histogram.begin(), histogram.end(), 0.0f);
    const float quarterStepsPerUnit = 4.0f * (1.0f / best);
    const auto n = static_cast<float>(length);
    for (std::size_t i = 0; i < gapCount; ++i) {
        // Compared as a float first: a gap far beyond the histogram must not reach an integer
        // conversion it does not fit.
        const float bin = std::floor(gaps[i] * quarterStepsPerUnit + 0.5f);
        if (bin >= 0.0f && bin < n) histogram[static_cast<std::size_t>(bin)] += 1.0f;
    }
    for (std::size_t i = 0; i < length; ++i) histogram[i] *= window[i];

    float* re = spectrumBuffer.data();
    fft.fft(mtrixref<float, 2>{histogram.data(), {1, length}}, cmtrixref<float, 2>{re, re + bins, {1, bins}, {bins, 1}},
            0);
}

double ScaleDetector::refineByPhaseDrift(std::size_t valueCount, float coarseStep)
{
    // The middle half of the values: the ends of a distribution hold few, widely spaced values.
    const std::size_t first = valueCount / 4;
    const std::size_t count = 3 * valueCount / 4 - first;  // ≤ N for valueCount ≤ 2N
    const float inverseStep = 1.0f / coarseStep;
    const double halfStep = static_cast<double>(coarseStep) / 2.0;
    for (std::size_t i = 0; i < count; ++i) {
        float p = std::fmod(static_cast<float>(static_cast<double>(values[first + i]) + halfStep), coarseStep);
        if (p < 0.0f) p += std::abs(coarseStep);
        phases[i] = p * inverseStep;  // 0.5 for a value on the grid of coarseStep
    }
    for (std::size_t i = 1; i < count; ++i) phases[i] -= roundHalfAway(phases[i] - phases[i - 1]);

    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(values[first + i]);
    const auto mean = static_cast<float>(sum / static_cast<double>(count));
    double sxy = 0.0;
    double sxx = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const float centred = values[first + i] - mean;
        sxy += static_cast<double>(phases[i] * centred);
        sxx += static_cast<double>(centred * centred);
    }
    // With the true step s the phase drifts by (1/coarseStep − 1/s) per unit of value.
    return 1.0 / (1.0 / static_cast<double>(coarseStep) - sxy / sxx);
}

}  // namespace tavrin
