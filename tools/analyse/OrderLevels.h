#pragma once
// The level of each ambisonic order: the summed mean square of its 2n + 1 channels (ACN), in
// dB full scale. With SN3D the harmonics of one order sum to 1 in square over any direction's
// channels, so uncorrelated plane waves put the same energy into every order: the levels of
// a correct encoding differ only where an order is rolled off.

#include "BandCovariance.h"

#include <vector>

namespace tavrin::analyse {

// Levels of orders 0..order, from the covariance diagonal.
std::vector<double> orderLevelsDb(const Covariance& covariance, int order);

// The highest full order whose channels a count of channels holds ((order + 1)^2 <= channels).
int orderOfChannelCount(int channels);

}  // namespace tavrin::analyse
