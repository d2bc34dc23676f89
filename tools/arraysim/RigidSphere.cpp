#include "RigidSphere.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace arraysim {

double speedOfSound(double temperatureC) { return 331.3 * std::sqrt(1.0 + temperatureC / 273.15); }

double waveNumberTimesRadius(double frequencyHz, double radiusM, double temperatureC)
{
    return 2.0 * std::numbers::pi * frequencyHz * radiusM / speedOfSound(temperatureC);
}

double sliceKa(int slice, double radiusM) { return 2.0 * std::numbers::pi * slice * radiusM / 1.713342059; }

namespace {

// Modal coefficient (2n + 1) i^n [j_n - j_n' h_n / h_n'] at x = ka.
std::complex<double> modeWeight(unsigned n, double x)
{
    const double j = std::sph_bessel(n, x);
    const double y = std::sph_neumann(n, x);
    // Derivatives by the recurrence f_n' = f_{n-1} - (n + 1) / x f_n (with f_{-1} = -f_1 for
    // n = 0: j_0' = -j_1, y_0' = -y_1).
    const double jd = n == 0 ? -std::sph_bessel(1, x) : std::sph_bessel(n - 1, x) - (n + 1) / x * j;
    const double yd = n == 0 ? -std::sph_neumann(1, x) : std::sph_neumann(n - 1, x) - (n + 1) / x * y;
    const std::complex<double> h(j, -y), hd(jd, -yd);
    static const std::complex<double> i(0.0, 1.0);
    return double(2 * n + 1) * std::pow(i, static_cast<int>(n)) * (j - jd * h / hd);
}

// Terms beyond n ~ ka + 25 are below double precision for the sizes used here, and the
// Neumann functions of higher n would overflow at small ka.
std::vector<std::complex<double>> modeWeights(double ka)
{
    std::vector<std::complex<double>> weights;
    if (ka < 1e-9) return {1.0};
    const unsigned terms = static_cast<unsigned>(std::ceil(ka)) + 25;
    for (unsigned n = 0; n <= terms; ++n) weights.push_back(modeWeight(n, ka));
    return weights;
}

std::complex<double> legendreSeries(const std::vector<std::complex<double>>& weights, double x)
{
    std::complex<double> sum = weights[0];
    double previous = 1.0, current = x;  // P_0, P_1
    for (std::size_t n = 1; n < weights.size(); ++n) {
        sum += weights[n] * current;
        const double next = ((2.0 * n + 1.0) * x * current - n * previous) / (n + 1.0);
        previous = current;
        current = next;
    }
    return sum;
}

}  // namespace

std::complex<double> rigidSpherePressure(double ka, double cosGamma)
{
    return legendreSeries(modeWeights(ka), cosGamma);
}

std::vector<std::complex<double>> capsuleResponses(const ArrayGeometry& geometry, const Vec3& source, double ka)
{
    const auto weights = modeWeights(ka);
    std::vector<std::complex<double>> out;
    out.reserve(geometry.capsules.size());
    for (const auto& capsule : geometry.capsules) {
        const auto& d = capsule.direction;
        const double c = std::clamp(d[0] * source[0] + d[1] * source[1] + d[2] * source[2], -1.0, 1.0);
        const double phase = ka > 0.0 ? capsule.phaseRad : 0.0;
        out.push_back(capsule.gain * std::polar(1.0, phase) * legendreSeries(weights, c));
    }
    return out;
}

}  // namespace arraysim
