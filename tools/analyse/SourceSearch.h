#pragma once
// Finds sound sources in an ambisonic signal (ACN, SN3D) from its band covariance: the power of
// a max-rE beam steered over a fine grid of directions, sources taken as its strongest
// separated local maxima, each refined to a fraction of a degree.

#include "BandCovariance.h"

#include "ArrayGeometry.h"

#include <vector>

namespace tavrin::analyse {

struct FoundSource {
    arraysim::Vec3 direction;
    double powerDb = -200.0;  // beam output, dB full scale
};

// Up to `count` sources, strongest first; peaks closer than `minSeparationDeg` to a stronger
// one are taken for its side lobes. The covariance holds at least (order + 1)^2 channels.
std::vector<FoundSource> findSources(const Covariance& covariance, int order, int count,
                                     double minSeparationDeg = 20.0);

// The beam's output power towards `direction`.
double beamPower(const Covariance& covariance, int order, const arraysim::Vec3& direction);

// Angle between two unit vectors, degrees.
double angleDeg(const arraysim::Vec3& a, const arraysim::Vec3& b);

// Azimuth (from +x towards +y) and elevation of a unit vector, degrees.
double azimuthDeg(const arraysim::Vec3& v);
double elevationDeg(const arraysim::Vec3& v);

// For each true direction, the index of the found source paired with it (-1 for none): the
// pairing with the smallest summed angle.
std::vector<int> pairSources(const std::vector<arraysim::Vec3>& truth, const std::vector<FoundSource>& found);

}  // namespace tavrin::analyse
