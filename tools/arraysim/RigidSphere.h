#pragma once
// Sound pressure at the capsules of a rigid sphere in plane waves, in the product's spectral
// convention: forward transform = 2 x DFT with kernel exp(-i w t), so a capsule that hears a
// wave tau seconds before the sphere centre carries exp(+i w tau). Responses are relative to
// the pressure the wave would have at the centre without the sphere.
//
// Series over Legendre polynomials (addition theorem), written apart from the table
// generator's harmonic-matrix model so that each checks the other:
// p(gamma) = sum_n (2n + 1) i^n [j_n(ka) - j_n'(ka) h_n(ka) / h_n'(ka)] P_n(cos gamma),
// h_n = j_n - i y_n (outgoing wave in this convention), gamma the angle between capsule and
// source direction.

#include <complex>
#include <vector>

#include "ArrayGeometry.h"

namespace arraysim {

// Speed of sound in m/s at an air temperature in degrees Celsius.
double speedOfSound(double temperatureC);

// ka of a frequency for the given sphere radius and temperature.
double waveNumberTimesRadius(double frequencyHz, double radiusM, double temperatureC);

// ka of table slice j (j c / 1.713342059 Hz), independent of the temperature.
double sliceKa(int slice, double radiusM);

// Pressure on the sphere at angle gamma from the source direction (cosine given), for a
// unit plane wave; 1 at ka = 0.
std::complex<double> rigidSpherePressure(double ka, double cosGamma);

// Responses of every capsule (gain and phase of the geometry included) to a unit plane
// wave from direction source (unit vector pointing towards the source).
std::vector<std::complex<double>> capsuleResponses(const ArrayGeometry& geometry, const Vec3& source, double ka);

}  // namespace arraysim
