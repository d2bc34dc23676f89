/*
 * Evaluates real spherical harmonics of a direction by building associated Legendre functions
 * upwards from P(m, m) in z, with sqrt(x² + y²) as the sine, and scaling them by SN3D factors
 * times cos or sin of m azimuth. It also spreads directions over the sphere on a spiral.
 */
#include "SphericalHarmonics.h"

#include <cmath>
#include <numbers>

namespace arraysim {

std::vector<double> sn3d(int order, const Vec3& v)
{
    const int count = (order + 1) * (order + 1);
    std::vector<double> out(static_cast<std::size_t>(count));
    const double z = v[2];
    const double azimuth = std::atan2(v[1], v[0]);
    // z and s are the cosine and sine of the polar angle only when v is of unit length. At the
    // poles s is 0, which zeroes every m > 0 term whatever the azimuth.
    const double s = std::hypot(v[0], v[1]);
    for (int m = 0; m <= order; ++m) {
        // P(n, m) without the alternating sign: P(m, m) = (2m - 1)!! s^m, then upwards in n.
        double pmm = 1.0;
        // For example, m = 2 gives 1 · 3 · s² = 3s².
        for (int k = 1; k <= m; ++k) pmm *= (2.0 * k - 1.0) * s;
        double previous = 0.0, current = pmm;
        for (int n = m; n <= order; ++n) {
            if (n > m) {
                // P(m + 1, m) = (2m + 1) z P(m, m). After that, (n - m) P(n) = (2n - 1) z P(n - 1)
                // - (n + m - 1) P(n - 2) applies. The initial previous = 0 is never read.
                const double next = n == m + 1 ? (2.0 * m + 1.0) * z * pmm
                                                : ((2.0 * n - 1.0) * z * current - (n + m - 1.0) * previous) / (n - m);
                previous = current;
                current = next;
            }
            // n² + n is the m = 0 slot; +m takes cos and -m takes sin. For n = 1: slot 2 = z, slot
            // 3 = s cos = x, slot 1 = s sin = y.
            const std::size_t at = static_cast<std::size_t>(n * n + n);
            if (m == 0) {
                out[at] = current;
                continue;
            }
            double ratio = 1.0;  // (n - m)! / (n + m)!
            for (int k = n - m + 1; k <= n + m; ++k) ratio /= k;
            // sqrt(2 (n - m)! / (n + m)!). For n = m = 1 this is sqrt(2 / 2) = 1, so slot 3 is
            // exactly x.
            const double norm = std::sqrt(2.0 * ratio);
            out[at + static_cast<std::size_t>(m)] = norm * current * std::cos(m * azimuth);
            out[at - static_cast<std::size_t>(m)] = norm * current * std::sin(m * azimuth);
        }
    }
    return out;
}

std::vector<Vec3> spiralDirections(int count)
{
    std::vector<Vec3> out;
    for (int k = 0; k < count; ++k) {
        // z sits at the midpoints of count equal bands in (-1, 1), which are equal in area. The
        // azimuth advances by pi(1 + sqrt 5), which is 2pi minus the golden angle. A count of 0 or
        // less yields no directions.
        const double z = 1.0 - 2.0 * (k + 0.5) / count;
        const double phi = std::numbers::pi * (1.0 + std::sqrt(5.0)) * (k + 0.5);
        const double r = std::sqrt(1.0 - z * z);
        out.push_back({r * std::cos(phi), r * std::sin(phi), z});
    }
    return out;
}

}  // namespace arraysim
