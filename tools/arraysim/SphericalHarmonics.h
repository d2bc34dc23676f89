#pragma once
// Real spherical harmonics of the product's ambisonics: ACN channel order (n^2 + n + m),
// SN3D normalisation, no Condon-Shortley phase. Channel 0 = 1; channels 1..3 = y, z, x.

#include <vector>

#include "ArrayGeometry.h"

namespace arraysim {

// (order + 1)^2 values for the unit direction v.
std::vector<double> sn3d(int order, const Vec3& v);

// count near-uniform unit directions (golden-angle spiral).
std::vector<Vec3> spiralDirections(int count);

}  // namespace arraysim
