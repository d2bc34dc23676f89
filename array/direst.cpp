#include "array/direst.h"

#include "array/segmentfilters.h"
#include "dsp/Blas.h"
#include "dsp/TransposedProducts.h"
#include "graph/HotLoop.h"

#include <array>
#include <cstring>

#if ORBIPHON_CPU_LEVELS
#include <immintrin.h>
#endif

namespace tavrin {

namespace {

// Most segment rows of any table (order 5: 8 segments of 4 rows).
constexpr std::size_t maxSegmentRows = 32;
constexpr std::size_t maxSegments = maxSegmentRows / 4;
constexpr std::size_t maxChannels = 36;

// A segment table transposed for one pass over the channels, its columns in the order of the
// vector lanes below: column 8 c + s holds component c (W, Y, Z, X) of segment s, zero for
// segments the table does not have. Row i is channel i.
struct LaneTable {
    std::array<float, maxChannels * maxSegmentRows> data{};
    std::size_t segments = 0;
};

LaneTable laneTableOf(const mtrixref<const float, 3>& table)
{
    LaneTable t;
    t.segments = table.dim[0];
    const std::size_t channels = table.dim[2];
    for (std::size_t segment = 0; segment < t.segments; ++segment)
        for (std::size_t component = 0; component < 4; ++component)
            for (std::size_t i = 0; i < channels; ++i)
                t.data[i * maxSegmentRows + component * maxSegments + segment] = table(segment, component, i);
    return t;
}

// Built once at load time from the embedded tables (their views are constant-initialised).
const LaneTable laneTable2 = laneTableOf(segmentfilter_2_4);
const LaneTable laneTable3 = laneTableOf(segmentfilter_3_6);
const LaneTable laneTable4 = laneTableOf(segmentfilter_4_6);
const LaneTable laneTable5 = laneTableOf(segmentfilter_5_8);

// The table for an n-channel vector of order 2 to 5, null otherwise (order 1 is its own single
// segment).
const LaneTable* laneTableFor(std::size_t n) noexcept
{
    switch (n) {
    case 9: return &laneTable2;
    case 16: return &laneTable3;
    case 25: return &laneTable4;
    case 36: return &laneTable5;
    default: return nullptr;
    }
}

// The segment algebra runs with one segment per vector lane (at most 8 segments): every
// quantity of both the two-wave and the one-wave explanation is computed in all lanes, the
// conditions become lane masks, and a short scalar pass writes the chosen directions in segment
// order. Masked-out lanes divide by 1 and take square roots of 0, so no lane produces a value
// that matters from an operation that is not defined.
#pragma GCC diagnostic ignored "-Wpsabi"  // file-local, always inlined: the vector ABI does not matter
typedef float Lanes __attribute__((vector_size(maxSegments * sizeof(float))));
typedef std::int32_t Mask __attribute__((vector_size(maxSegments * sizeof(float))));

[[gnu::always_inline]] inline Lanes squareRoot(Lanes v) noexcept
{
    // One vector square root per CPU clone (this file is built without errno for it), correctly
    // rounded as the scalar sqrtf.
    float lane[maxSegments];
    std::memcpy(lane, &v, sizeof v);
    for (float& x : lane) x = __builtin_sqrtf(x);
    std::memcpy(&v, lane, sizeof v);
    return v;
}
[[gnu::always_inline]] inline Lanes absolute(Lanes v) noexcept { return v < 0.0f ? -v : v; }
[[gnu::always_inline]] inline Lanes where(Mask m, Lanes a, Lanes b) noexcept { return m ? a : b; }

struct Vec3 {
    Lanes x, y, z;
};

[[gnu::always_inline]] inline Lanes dot(const Vec3& a, const Vec3& b) noexcept { return a.x * b.x + a.y * b.y + a.z * b.z; }
[[gnu::always_inline]] inline Vec3 combine(Lanes c, const Vec3& a, Lanes s, const Vec3& b) noexcept
{
    return {c * a.x + s * b.x, c * a.y + s * b.y, c * a.z + s * b.z};
}
[[gnu::always_inline]] inline Vec3 divided(const Vec3& v, Lanes g) noexcept { return {v.x / g, v.y / g, v.z / g}; }

// The complex first-order signals of all segments: w = omni, v = (x, y, z).
struct Segments {
    Lanes reW{}, imW{};
    Vec3 reV{}, imV{};
};

// What each segment contributes: two waves where `two`, else one wave along the real part of
// the intensity vector v conj(w) where `one`, else a silent slot.
struct Estimates {
    Mask two, one;
    Lanes g1, g2, gOne;
    Vec3 d1, d2, dOne;
};

[[gnu::always_inline]] inline Estimates estimateSegments(const Segments& s) noexcept
{
    Estimates e;
    const Vec3 intensity = combine(s.reW, s.reV, s.imW, s.imV);
    const Lanes gi = squareRoot(dot(intensity, intensity));
    e.one = gi >= 1e-15f;
    e.gOne = where(e.one, squareRoot(gi), Lanes{});
    e.dOne = divided(intensity, where(e.one, gi, Lanes{} + 1.0f));
    // Where a wave is silent its slot carries the unnormalised vector, as a single wave would.
    e.dOne = {where(e.one, e.dOne.x, intensity.x), where(e.one, e.dOne.y, intensity.y),
              where(e.one, e.dOne.z, intensity.z)};

    const Lanes alpha0 = dot(s.imV, s.imV) - s.imW * s.imW;
    const Lanes beta0 = dot(s.reV, s.reV) - s.reW * s.reW;
    const Lanes gamma0 = dot(s.reV, s.imV) - s.reW * s.imW;
    const Lanes disc = gamma0 * gamma0 - alpha0 * beta0;
    const Lanes dn = 4.0f * gamma0 * gamma0 + (beta0 - alpha0) * (beta0 - alpha0);
    // Written as negations so that NaN fails every test, as it does in the branches they replace.
    Mask two = ~(absolute(gamma0) < 1e-22f) & ~(disc < 1e-22f) & ~(absolute(dn) < 1e-15f);
    const Lanes safeDn = where(two, dn, Lanes{} + 1.0f);
    const Lanes p = 2.0f * gamma0 * squareRoot(where(two, disc, Lanes{})) / safeDn;
    const Lanes q = (beta0 * beta0 - alpha0 * beta0 + 2.0f * gamma0 * gamma0) / safeDn;

    struct Root {
        Lanes sigma, mu;
    };
    auto root = [&](Lanes lambda) __attribute__((always_inline)) {
        const Mask positive = (lambda >= 1e-22f) & two;
        const Lanes sigma = squareRoot(where(positive, lambda, Lanes{}));
        const Lanes mu = (beta0 + (alpha0 - beta0) * lambda) / where(positive, 2.0f * gamma0 * sigma, Lanes{} + 1.0f);
        return Root{sigma, where(positive, mu, Lanes{} + 1.0f)};
    };
    const Root plus = root(q + p);
    const Root minus = root(q - p);
    const Lanes separation = plus.sigma * minus.mu - plus.mu * minus.sigma;
    two &= ~(separation * separation < 0.0174435601f);

    // The sign choices make c Re w + s Im w non-negative.
    const Mask flip1 = minus.mu * s.reW < minus.sigma * s.imW;
    const Lanes c1 = where(flip1, -minus.mu, minus.mu), s1 = where(flip1, minus.sigma, -minus.sigma);
    const Mask flip2 = plus.sigma * s.imW < plus.mu * s.reW;
    const Lanes c2 = where(flip2, plus.mu, -plus.mu), s2 = where(flip2, -plus.sigma, plus.sigma);
    const Vec3 d1 = combine(c1, s.reV, s1, s.imV);
    const Vec3 d2 = combine(c2, s.reV, s2, s.imV);
    e.g1 = squareRoot(dot(d1, d1));
    e.g2 = squareRoot(dot(d2, d2));
    two &= ~(e.g1 < 1e-15f) & ~(e.g2 < 1e-15f);
    e.d1 = divided(d1, where(two, e.g1, Lanes{} + 1.0f));
    e.d2 = divided(d2, where(two, e.g2, Lanes{} + 1.0f));
    two &= ~(dot(e.d1, e.d2) > 0.9962f);
    e.two = two;
    return e;
}

// Writes the directions of the first `segments` segments to the front of the outputs, in
// segment order, and returns their number. Without branches on the lanes (which go either way
// from bin to bin): every segment writes its first wave to the next free slot and its second wave
// (weight 0 unless it has two) to the one after, and moves the free slot on by the waves it
// has, so a segment with fewer leaves its slots to the next. Before the last of at most 8
// segments at most 14 slots are taken, so every write lands within the 16.
[[gnu::always_inline]] inline std::size_t writeDirections(const Estimates& e, std::size_t segments,
                                                          DirectionWeights& weights, DirectionVectors& directions) noexcept
{
    struct Wave {
        float weight[maxSegments], x[maxSegments], y[maxSegments], z[maxSegments];
    };
    const auto spill = [](Lanes g, const Vec3& d) __attribute__((always_inline)) {
        Wave w;
        std::memcpy(w.weight, &g, sizeof g);
        std::memcpy(w.x, &d.x, sizeof d.x);
        std::memcpy(w.y, &d.y, sizeof d.y);
        std::memcpy(w.z, &d.z, sizeof d.z);
        return w;
    };
    const Wave first = spill(where(e.two, e.g1, e.gOne), {where(e.two, e.d1.x, e.dOne.x), where(e.two, e.d1.y, e.dOne.y),
                                                          where(e.two, e.d1.z, e.dOne.z)});
    const Wave second = spill(where(e.two, e.g2, Lanes{}), e.d2);
    const Mask waves = (e.two & 2) | (~e.two & e.one & 1);
    std::int32_t count[maxSegments];
    std::memcpy(count, &waves, sizeof waves);

    std::size_t r = 0;
    for (std::size_t i = 0; i < segments; ++i) {
        weights(r) = first.weight[i];
        directions(r, 0) = first.x[i];
        directions(r, 1) = first.y[i];
        directions(r, 2) = first.z[i];
        weights(r + 1) = second.weight[i];
        directions(r + 1, 0) = second.x[i];
        directions(r + 1, 1) = second.y[i];
        directions(r + 1, 2) = second.z[i];
        r += static_cast<std::size_t>(count[i]);
    }
    return r;
}

// True when every one of the n values of both rows is finite: v * 0 is 0 for finite v and NaN
// for infinities and NaN, and the sum of these is NaN when one is; no branch per value.
[[gnu::always_inline]] inline bool allFinite(const float* re, const float* im, std::size_t n) noexcept
{
    Lanes lanes{};
    std::size_t i = 0;
    for (; i + maxSegments <= n; i += maxSegments) {
        Lanes a, b;
        std::memcpy(&a, re + i, sizeof a);
        std::memcpy(&b, im + i, sizeof b);
        lanes += a * 0.0f + b * 0.0f;
    }
    float sum = 0.0f;
    for (; i < n; ++i) sum += re[i] * 0.0f + im[i] * 0.0f;
    for (std::size_t k = 0; k < maxSegments; ++k) sum += lanes[k];
    return sum == sum;
}

// A vector's channels, contiguous: in place when they are, else gathered into the arrays.
struct Channels {
    const float* re = nullptr;
    const float* im = nullptr;
    std::array<float, maxChannels> gatheredRe, gatheredIm;
};

// Reads h's n channels into c; false when a value is not finite.
[[gnu::always_inline]] inline bool readChannels(cmtrixref<const float, 1> h, Channels& c) noexcept
{
    const std::size_t n = h.dim[0];
    // The frame hands in contiguous channels; other strides are gathered first.
    c.re = h.re;
    c.im = h.im;
    if (h.stride[0] != 1) {
        for (std::size_t i = 0; i < n; ++i) {
            c.gatheredRe[i] = h.re[i * h.stride[0]];
            c.gatheredIm[i] = h.im[i * h.stride[0]];
        }
        c.re = c.gatheredRe.data();
        c.im = c.gatheredIm.data();
    }
    return allFinite(c.re, c.im, n);
}

// The segments' first-order signals from their projections, which land in lane order: W, Y, Z, X
// of every segment.
[[gnu::always_inline]] inline Segments segmentsOf(const float* projRe, const float* projIm) noexcept
{
    const auto lanesAt = [](const float* p, std::size_t component) __attribute__((always_inline)) {
        Lanes v;
        std::memcpy(&v, p + component * maxSegments, sizeof v);
        return v;
    };
    return {lanesAt(projRe, 0), lanesAt(projIm, 0), {lanesAt(projRe, 3), lanesAt(projRe, 1), lanesAt(projRe, 2)},
            {lanesAt(projIm, 3), lanesAt(projIm, 1), lanesAt(projIm, 2)}};
}

// The directions the segments explain, written to the front of the outputs; returns their number.
[[gnu::always_inline]] inline std::int32_t directionsOf(const Segments& s, std::size_t segments,
                                                        DirectionWeights& weights,
                                                        DirectionVectors& directions) noexcept
{
    return static_cast<std::int32_t>(writeDirections(estimateSegments(s), segments, weights, directions));
}

// Two vectors' estimates, for the pair's writes.
struct PairEstimates {
    Estimates first, second;
    std::size_t segments = 0;
};

// Projects both vectors through their segment table in one pass and estimates their segments;
// false (nothing estimated) where the pair must go one by one: order 1 (no projections),
// differing channel counts, or a value that is not finite.
[[gnu::always_inline]] inline bool estimatePair(cmtrixref<const float, 1> h0, cmtrixref<const float, 1> h1,
                                                PairEstimates& e) noexcept
{
    const std::size_t n = h0.dim[0];
    const LaneTable* table = laneTableFor(n);
    Channels c0, c1;
    if (table == nullptr || h1.dim[0] != n || !readChannels(h0, c0) || !readChannels(h1, c1)) return false;
    alignas(32) std::array<std::array<float, maxSegmentRows>, 4> proj;
    blas::sgemvT4(n, maxSegmentRows, table->data.data(), maxSegmentRows, {c0.re, c0.im, c1.re, c1.im},
                  {proj[0].data(), proj[1].data(), proj[2].data(), proj[3].data()});
    // Both estimates before either is written: their chains of square roots and divisions are
    // independent, and the core overlaps them only when no write pass stands between.
    e.first = estimateSegments(segmentsOf(proj[0].data(), proj[1].data()));
    e.second = estimateSegments(segmentsOf(proj[2].data(), proj[3].data()));
    e.segments = table->segments;
    return true;
}

// The pair's results one by one, where estimatePair declines.
std::array<std::int32_t, 2> oneByOne(cmtrixref<const float, 1> h0, cmtrixref<const float, 1> h1,
                                     DirectionWeights& weights0, DirectionVectors& directions0,
                                     DirectionWeights& weights1, DirectionVectors& directions1) noexcept
{
    return {direst(h0, 0.0f, weights0, directions0), direst(h1, 0.0f, weights1, directions1)};
}

// The pair's estimates written by the scalar pass.
[[gnu::always_inline]] inline std::array<std::int32_t, 2> pairInScalarWrites(
    cmtrixref<const float, 1> h0, cmtrixref<const float, 1> h1, DirectionWeights& weights0,
    DirectionVectors& directions0, DirectionWeights& weights1, DirectionVectors& directions1) noexcept
{
    PairEstimates e;
    if (!estimatePair(h0, h1, e)) return oneByOne(h0, h1, weights0, directions0, weights1, directions1);
    return {static_cast<std::int32_t>(writeDirections(e.first, e.segments, weights0, directions0)),
            static_cast<std::int32_t>(writeDirections(e.second, e.segments, weights1, directions1))};
}

}  // namespace

// One body per CPU level for the pair, picked once by the loader as for graph/HotLoop.h's clones
// (under the same conditions; elsewhere the scalar writes alone). The AVX-512 one writes the
// directions with compressing stores instead of the scalar pass.
#if ORBIPHON_CPU_LEVELS

namespace {

#define ORBIPHON_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma")))

// Two 8-lane registers' lanes in turn (a0 b0 a1 b1 ...): each segment's first wave, then its second.
template <class V>
[[gnu::always_inline]] inline auto inTurn(V a, V b) noexcept
{
    return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
}

// Lane indices of two-register permutes that lay three registers x, y, z out as triples
// x0 y0 z0 x1 y1 z1 ..., 16 floats per output register o: first x's and y's places from x and y
// (z's places hold anything), then z's places from z.
struct TripleIndices {
    alignas(64) std::int32_t fromXY[3][16];
    alignas(64) std::int32_t fromZ[3][16];
};
constexpr TripleIndices tripleIndices = [] {
    TripleIndices t{};
    for (std::size_t o = 0; o < 3; ++o)
        for (std::size_t lane = 0; lane < 16; ++lane) {
            const auto at = static_cast<std::int32_t>(16 * o + lane), slot = at / 3, component = at % 3;
            t.fromXY[o][lane] = component == 1 ? 16 + slot : slot;
            t.fromZ[o][lane] = component == 2 ? 16 + slot : static_cast<std::int32_t>(lane);
        }
    return t;
}();

// What writeDirections writes, in a few vector instructions: the waves of the first `segments`
// segments in turn, the slots of waves a segment does not have compressed away. Entries beyond
// the count are zeros.
ORBIPHON_AVX512 [[gnu::always_inline]] inline std::int32_t compressDirections(const Estimates& e, std::size_t segments,
                                                                             DirectionWeights& weights,
                                                                             DirectionVectors& directions) noexcept
{
    const Mask waves = (e.two & 2) | (~e.two & e.one & 1);
    const auto slotsHeld = inTurn(waves, waves - 1);  // > 0 where the slot holds a wave
    const auto keep = static_cast<__mmask16>(_mm512_cmpgt_epi32_mask(__m512i(slotsHeld), _mm512_setzero_si512()) &
                                             ((1u << (2 * segments)) - 1u));
    const auto compressed = [keep](Lanes first, Lanes second) ORBIPHON_AVX512 __attribute__((always_inline)) {
        return _mm512_maskz_compress_ps(keep, __m512(inTurn(first, second)));
    };
    _mm512_storeu_ps(weights.data(), compressed(where(e.two, e.g1, e.gOne), where(e.two, e.g2, Lanes{})));
    const __m512 x = compressed(where(e.two, e.d1.x, e.dOne.x), e.d2.x);
    const __m512 y = compressed(where(e.two, e.d1.y, e.dOne.y), e.d2.y);
    const __m512 z = compressed(where(e.two, e.d1.z, e.dOne.z), e.d2.z);
    for (std::size_t o = 0; o < 3; ++o) {
        const __m512 xy = _mm512_permutex2var_ps(x, _mm512_load_si512(tripleIndices.fromXY[o]), y);
        const __m512 xyz = _mm512_permutex2var_ps(xy, _mm512_load_si512(tripleIndices.fromZ[o]), z);
        _mm512_storeu_ps(directions.data() + 16 * o, xyz);
    }
    return __builtin_popcount(keep);
}

__attribute__((target("default"))) std::array<std::int32_t, 2> pairPerLevel(
    cmtrixref<const float, 1> h0, cmtrixref<const float, 1> h1, DirectionWeights& weights0,
    DirectionVectors& directions0, DirectionWeights& weights1, DirectionVectors& directions1) noexcept
{
    return pairInScalarWrites(h0, h1, weights0, directions0, weights1, directions1);
}

__attribute__((target("avx2,fma"))) std::array<std::int32_t, 2> pairPerLevel(
    cmtrixref<const float, 1> h0, cmtrixref<const float, 1> h1, DirectionWeights& weights0,
    DirectionVectors& directions0, DirectionWeights& weights1, DirectionVectors& directions1) noexcept
{
    return pairInScalarWrites(h0, h1, weights0, directions0, weights1, directions1);
}

ORBIPHON_AVX512 std::array<std::int32_t, 2> pairPerLevel(cmtrixref<const float, 1> h0, cmtrixref<const float, 1> h1,
                                                         DirectionWeights& weights0, DirectionVectors& directions0,
                                                         DirectionWeights& weights1,
                                                         DirectionVectors& directions1) noexcept
{
    PairEstimates e;
    if (!estimatePair(h0, h1, e)) return oneByOne(h0, h1, weights0, directions0, weights1, directions1);
    return {compressDirections(e.first, e.segments, weights0, directions0),
            compressDirections(e.second, e.segments, weights1, directions1)};
}

#undef ORBIPHON_AVX512

}  // namespace

#else

namespace {

std::array<std::int32_t, 2> pairPerLevel(cmtrixref<const float, 1> h0, cmtrixref<const float, 1> h1,
                                         DirectionWeights& weights0, DirectionVectors& directions0,
                                         DirectionWeights& weights1, DirectionVectors& directions1) noexcept
{
    return pairInScalarWrites(h0, h1, weights0, directions0, weights1, directions1);
}

}  // namespace

#endif

ORBIPHON_HOT_LOOP
std::int32_t direst(cmtrixref<const float, 1> h, float, DirectionWeights& weights, DirectionVectors& directions) noexcept
{
    const std::size_t n = h.dim[0];
    const LaneTable* table = laneTableFor(n);
    if (table == nullptr && n != 4) return 0;
    Channels c;
    if (!readChannels(h, c)) return 0;
    if (table == nullptr) {
        // First order: the vector itself is the one segment's (W, Y, Z, X).
        Segments s;
        s.reW[0] = c.re[0], s.reV.y[0] = c.re[1], s.reV.z[0] = c.re[2], s.reV.x[0] = c.re[3];
        s.imW[0] = c.im[0], s.imV.y[0] = c.im[1], s.imV.z[0] = c.im[2], s.imV.x[0] = c.im[3];
        return directionsOf(s, 1, weights, directions);
    }
    alignas(32) std::array<float, maxSegmentRows> projRe, projIm;
    blas::sgemvT2(n, maxSegmentRows, table->data.data(), maxSegmentRows, c.re, c.im, projRe.data(), projIm.data());
    return directionsOf(segmentsOf(projRe.data(), projIm.data()), table->segments, weights, directions);
}

std::array<std::int32_t, 2> direstPair(cmtrixref<const float, 1> h0, cmtrixref<const float, 1> h1,
                                       DirectionWeights& weights0, DirectionVectors& directions0,
                                       DirectionWeights& weights1, DirectionVectors& directions1) noexcept
{
    return pairPerLevel(h0, h1, weights0, directions0, weights1, directions1);
}

}  // namespace tavrin
