#include "array/direst.h"

#include "array/segmentfilters.h"
#include "dsp/Blas.h"
#include "dsp/tavrin.h"

#include <array>
#include <cmath>

namespace tavrin {

namespace {

// Most segment rows of any table (order 5: 8 segments of 4 rows).
constexpr std::size_t maxSegmentRows = 32;
constexpr std::size_t maxChannels = 36;

struct SegmentMatrix {
    const float* data = nullptr;  // rows x channels, row-major
    std::size_t rows = 0;
};

// The projection of an n-channel vector onto its segments; rows 0 for n = 1 and for any
// unsupported n.
SegmentMatrix segmentMatrixFor(std::size_t n) noexcept
{
    auto of = [](const mtrixref<const float, 3>& table) { return SegmentMatrix{table.data, table.dim[0] * table.dim[1]}; };
    switch (n) {
    case 4: return {unit4x4.view.data, 4};
    case 9: return of(segmentfilter_2_4);
    case 16: return of(segmentfilter_3_6);
    case 25: return of(segmentfilter_4_6);
    case 36: return of(segmentfilter_5_8);
    default: return {};
    }
}

struct Vec3 {
    float x, y, z;
};

inline float dot(Vec3 a, Vec3 b) noexcept { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 combine(float c, Vec3 a, float s, Vec3 b) noexcept
{
    return {c * a.x + s * b.x, c * a.y + s * b.y, c * a.z + s * b.z};
}
inline float length(Vec3 v) noexcept { return std::sqrt(dot(v, v)); }
inline Vec3 divided(Vec3 v, float g) noexcept { return {v.x / g, v.y / g, v.z / g}; }

// One segment's complex first-order signal: w = omni, v = (x, y, z).
struct Segment {
    float reW, imW;
    Vec3 reV, imV;
};

class Writer {
public:
    Writer(DirectionWeights& w, DirectionVectors& d) : weights(w), directions(d) {}

    void set(std::size_t slot, float weight, Vec3 direction) noexcept
    {
        if (slot >= 16) return;
        weights(slot) = weight;
        directions(slot, 0) = direction.x;
        directions(slot, 1) = direction.y;
        directions(slot, 2) = direction.z;
    }
    void setWeight(std::size_t slot, float weight) noexcept
    {
        if (slot < 16) weights(slot) = weight;
    }

private:
    DirectionWeights& weights;
    DirectionVectors& directions;
};

// One wave along the real part of the intensity vector v conj(w); returns the directions added.
std::size_t oneWave(const Segment& s, std::size_t r, Writer& out) noexcept
{
    const Vec3 intensity = combine(s.reW, s.reV, s.imW, s.imV);
    const float g = length(intensity);
    if (g >= 1e-15f) {
        out.set(r, std::sqrt(g), divided(intensity, g));
        out.setWeight(r + 1, 0.0f);
        return 1;
    }
    out.set(r, 0.0f, intensity);
    out.setWeight(r + 1, 0.0f);
    return 0;
}

// Two waves when the segment's signal allows it, else one; returns the directions added.
std::size_t estimateSegment(const Segment& s, std::size_t r, Writer& out) noexcept
{
    const float alpha0 = dot(s.imV, s.imV) - s.imW * s.imW;
    const float beta0 = dot(s.reV, s.reV) - s.reW * s.reW;
    const float gamma0 = dot(s.reV, s.imV) - s.reW * s.imW;
    if (std::fabs(gamma0) < 1e-22f) return oneWave(s, r, out);
    const float disc = gamma0 * gamma0 - alpha0 * beta0;
    if (disc < 1e-22f) return oneWave(s, r, out);
    const float dn = 4.0f * gamma0 * gamma0 + (beta0 - alpha0) * (beta0 - alpha0);
    if (std::fabs(dn) < 1e-15f) return oneWave(s, r, out);
    const float p = 2.0f * gamma0 * std::sqrt(disc) / dn;
    const float q = (beta0 * beta0 - alpha0 * beta0 + 2.0f * gamma0 * gamma0) / dn;

    struct Root {
        float sigma, mu;
    };
    auto root = [&](float lambda) {
        if (lambda >= 1e-22f) {
            const float sigma = std::sqrt(lambda);
            return Root{sigma, (beta0 + (alpha0 - beta0) * lambda) / (2.0f * gamma0 * sigma)};
        }
        return Root{0.0f, 1.0f};
    };
    const Root plus = root(q + p);
    const Root minus = root(q - p);
    const float separation = plus.sigma * minus.mu - plus.mu * minus.sigma;
    if (separation * separation < 0.0174435601f) return oneWave(s, r, out);

    // The sign choices make c Re w + s Im w non-negative.
    float c1 = minus.mu, s1 = -minus.sigma;
    if (minus.mu * s.reW < minus.sigma * s.imW) c1 = -minus.mu, s1 = minus.sigma;
    Vec3 d1 = combine(c1, s.reV, s1, s.imV);
    const float g1 = length(d1);
    out.setWeight(r, g1);
    if (g1 < 1e-15f) return oneWave(s, r, out);
    d1 = divided(d1, g1);
    out.set(r, g1, d1);

    float c2 = -plus.mu, s2 = plus.sigma;
    if (plus.sigma * s.imW < plus.mu * s.reW) c2 = plus.mu, s2 = -plus.sigma;
    Vec3 d2 = combine(c2, s.reV, s2, s.imV);
    const float g2 = length(d2);
    out.setWeight(r + 1, g2);
    if (g2 < 1e-15f) return oneWave(s, r, out);
    d2 = divided(d2, g2);
    out.set(r + 1, g2, d2);

    if (dot(d1, d2) > 0.9962f) return oneWave(s, r, out);
    return 2;
}

}  // namespace

std::int32_t direst(cmtrixref<const float, 1> h, float, DirectionWeights& weights, DirectionVectors& directions) noexcept
{
    const std::size_t n = h.dim[0];
    const SegmentMatrix a = segmentMatrixFor(n);
    if (a.rows == 0) return 0;

    std::array<float, maxChannels> re{}, im{};
    for (std::size_t i = 0; i < n; ++i) {
        re[i] = h.re[i * h.stride[0]];
        im[i] = h.im[i * h.stride[0]];
        if (!std::isfinite(re[i]) || !std::isfinite(im[i])) return 0;
    }
    std::array<float, maxSegmentRows> projRe{}, projIm{};
    blas::sgemv(a.rows, n, 1.0f, a.data, n, re.data(), 0.0f, projRe.data());
    blas::sgemv(a.rows, n, 1.0f, a.data, n, im.data(), 0.0f, projIm.data());

    Writer out(weights, directions);
    std::size_t found = 0;
    for (std::size_t row = 0; row + 4 <= a.rows; row += 4) {
        const Segment s{projRe[row],
                        projIm[row],
                        {projRe[row + 3], projRe[row + 1], projRe[row + 2]},
                        {projIm[row + 3], projIm[row + 1], projIm[row + 2]}};
        found += estimateSegment(s, found, out);
    }
    return static_cast<std::int32_t>(found);
}

}  // namespace tavrin
