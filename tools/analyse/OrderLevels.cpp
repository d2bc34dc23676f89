/*
 * Turns the covariance diagonal into a dB level per ambisonic order, and finds the highest full
 * order a channel count holds.
 */
#include "OrderLevels.h"

#include <cmath>

namespace tavrin::analyse {

std::vector<double> orderLevelsDb(const Covariance& covariance, int order)
{
    std::vector<double> levels;
    for (int n = 0; n <= order; ++n) {
        double energy = 0.0;
        for (int c = n * n; c < (n + 1) * (n + 1) && c < covariance.channels; ++c) energy += covariance.at(c, c);
        levels.push_back(energy > 0.0 ? 10.0 * std::log10(energy) : -200.0);
    }
    return levels;
}

int orderOfChannelCount(int channels)
{
    int order = -1;
    while ((order + 2) * (order + 2) <= channels) ++order;
    return order;
}

}  // namespace tavrin::analyse
