/*
 * Chooses, from the device's offered rates, the one nearest a request, and derives a 4 ms block
 * length from a rate.
 */
#include "input/DeviceNegotiation.h"

#include <cmath>
#include <limits>

namespace tavrin {

double nearestRate(const std::vector<double>& offered, double requested) noexcept
{
    double best = 0.0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const double rate : offered) {
        const double distance = std::abs(rate - requested);
        // Strict < keeps the first of equally near rates; an empty list returns 0.
        if (distance < bestDistance) {
            best = rate;
            bestDistance = distance;
        }
    }
    return best;
}

int fourMillisecondFrames(double rate) noexcept
{
    if (!(rate > 0.0) || rate >= static_cast<double>(std::numeric_limits<int>::max())) return 0;
    // Rounds down to whole kilohertz first: 44100 gives 4 · 44 = 176.
    return 4 * (static_cast<int>(rate) / 1000);
}

}  // namespace tavrin
