/*
 * Tabulates real spherical harmonics in two factors. The polar factor is SN3D-scaled Legendre
 * values at evenly spaced polar cosines; the azimuthal factor is cos(m phi) and sin(m phi) at
 * evenly spaced azimuths. Both tables use one column per ACN channel.
 */
#include "array/Spherharm.h"

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace tavrin {

namespace {

// Computed in double; at order 5 the largest factorial asked for is (5 + 5)! = 10!.
double factorial(int n)
{
    double result = 1.0;
    for (int i = 2; i <= n; ++i) result *= i;
    return result;
}

// SN3D normalisation: 1 for m = 0, sqrt(2 (n - m)! / (n + m)!) otherwise.
double sn3dNorm(int n, int m)
{
    return m == 0 ? 1.0 : std::sqrt(2.0 * factorial(n - m) / factorial(n + m));
}

// Associated Legendre functions P(n, m, x) for 0 <= m <= n <= order, without the
// Condon-Shortley phase, by the upward recurrence in n; s = sqrt(1 - x^2). Row-major [n][m].
std::vector<double> legendre(int order, double x, double s)
{
    const auto width = static_cast<std::size_t>(order + 1);
    std::vector<double> p(width * width, 0.0);
    auto at = [&](int n, int m) -> double& { return p[static_cast<std::size_t>(n) * width + static_cast<std::size_t>(m)]; };
    double diagonal = 1.0;  // (2m - 1)!! s^m
    for (int m = 0; m <= order; ++m) {
        if (m > 0) diagonal *= (2.0 * m - 1.0) * s;
        at(m, m) = diagonal;
        if (m + 1 <= order) at(m + 1, m) = (2.0 * m + 1.0) * x * diagonal;
        // Upward in n from the two seeds. For example, with m = 0, P(2,0) = (3x * P(1,0) - 1 *
        // P(0,0)) / 2 = (3x^2 - 1) / 2.
        for (int n = m + 2; n <= order; ++n)
            at(n, m) = ((2.0 * n - 1.0) * x * at(n - 1, m) - (n + m - 1.0) * at(n - 2, m)) / (n - m);
    }
    return p;
}

}  // namespace

Spherharm::Spherharm(int order)
{
    if (order < 1) return;
    const int channels = (order + 1) * (order + 1);
    const int elevationRows = 5 * order;
    // Order 1 gives floor(15.7 + 0.5) = 16 rows, and order 5 gives floor(78.5 + 0.5) = 79.
    const auto azimuthRows = static_cast<int>(std::floor(5.0 * order * 3.14 + 0.5));
    elevation.resize(elevationRows, channels);
    azimuth.resize(azimuthRows, channels);

    for (int i = 0; i < elevationRows; ++i) {
        const double u = 2.0 * i / (elevationRows - 1);
        const double x = u - 1.0;
        // 1 - x^2 is formed as (2 - u) u. This avoids cancellation near the poles and gives
        // exactly 0 at u = 0 and u = 2.
        const double s = std::sqrt((2.0 - u) * u);
        const std::vector<double> p = legendre(order, x, s);
        for (int n = 0; n <= order; ++n)
            for (int m = -n; m <= n; ++m) {
                const int am = std::abs(m);
                // A negative m reads the Legendre value of |m|; the sign of m only selects sine or
                // cosine in the azimuth table.
                elevation(i, n * n + n + m) =
                    static_cast<float>(sn3dNorm(n, am) * p[static_cast<std::size_t>(n * (order + 1) + am)]);
            }
    }

    constexpr float pi = 3.14159274f;
    for (int j = 0; j < azimuthRows; ++j) {
        const float phi = -pi + 2.0f * pi * static_cast<float>(j) / static_cast<float>(azimuthRows - 1);
        std::complex<float> unit(std::cos(phi), std::sin(phi));
        const float length2 = std::norm(unit);
        if (length2 > 1e-9f) unit /= std::sqrt(length2);
        for (int n = 0; n <= order; ++n) azimuth(j, n * n + n) = 1.0f;
        std::complex<float> power(1.0f, 0.0f);
        for (int m = 1; m <= order; ++m) {
            // Multiplies by the unit vector once per degree, so power equals e^(i m phi): its real
            // part is cos(m phi) and its imaginary part sin(m phi).
            power = std::complex<float>(power.real() * unit.real() - power.imag() * unit.imag(),
                                        power.real() * unit.imag() + power.imag() * unit.real());
            // Each degree's value is copied into every order n >= m. The steering-vector writer
            // relies on this when it reads only the last order's columns.
            for (int n = m; n <= order; ++n) {
                azimuth(j, n * n + n + m) = power.real();
                azimuth(j, n * n + n - m) = power.imag();
            }
        }
    }
}

}  // namespace tavrin
