#include "array/SteeringVector.h"

#include "graph/HotLoop.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace tavrin {

namespace {

// Eight directions at a time (GCC vector extension; fixed lane order, so every thread gets the
// same bits).
constexpr std::size_t lanes = 8;
constexpr std::size_t slots = 16;  // directions a DirectionWeights holds
// Whole registers of slots are read, past the directions found.
static_assert(DirectionWeights::count == slots && DirectionVectors::count == 3 * slots && slots % lanes == 0);
#pragma GCC diagnostic ignored "-Wpsabi"  // file-local, always inlined: the vector ABI does not matter
typedef float Lanes __attribute__((vector_size(lanes * sizeof(float))));
typedef std::int32_t Mask __attribute__((vector_size(lanes * sizeof(float))));

[[gnu::always_inline]] inline Lanes where(Mask m, Lanes a, Lanes b) noexcept { return m ? a : b; }
[[gnu::always_inline]] inline Mask signBit(Lanes v) noexcept
{
    Mask bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits < 0;
}

// atan2(y, x) in every lane, within a few float roundings of the library's (the polynomial of
// the classic single-precision arctangent on [0, tan(pi/8)] after reducing the ratio of the
// smaller to the larger magnitude to it). Signed zeros and the axes as atan2 gives them;
// atan2(0, 0) = 0 or pi by the sign of x.
[[gnu::always_inline]] inline Lanes arctangent2(Lanes y, Lanes x) noexcept
{
    const Lanes ax = where(signBit(x), -x, x), ay = where(signBit(y), -y, y);
    const Mask steep = ay > ax;
    const Lanes larger = where(steep, ay, ax), smaller = where(steep, ax, ay);
    Lanes t = smaller / where(larger > 0.0f, larger, Lanes{} + 1.0f);  // in [0, 1]
    const Mask upper = t > 0.41421356f;
    t = where(upper, (t - 1.0f) / (t + 1.0f), t);
    const Lanes z = t * t;
    Lanes r = (((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z * t + t;
    r += where(upper, Lanes{} + 0.78539816f, Lanes{});
    r = where(steep, 1.57079633f - r, r);
    r = where(signBit(x), 3.14159265f - r, r);
    return where(signBit(y), -r, r);
}

// Neighbouring grid rows and the fraction between them for table coordinates `at`, both rows
// clamped into [0, last] (then equal, so the fraction does not matter); a non-finite coordinate
// gives row 0. Below `last` truncation is the floor, as every coordinate it sees is >= 0.
typedef std::int32_t Rows __attribute__((vector_size(lanes * sizeof(float))));
struct Spans {
    Rows lo, hi;
    Lanes fraction;
};
[[gnu::always_inline]] inline Spans spansAt(Lanes at, float last) noexcept
{
    Lanes x = where(at > 0.0f, at, Lanes{});
    x = where(x < last, x, Lanes{} + last);
    const Rows lo = __builtin_convertvector(x, Rows);
    const Lanes floorX = __builtin_convertvector(lo, Lanes);
    return {lo, lo + (floorX < x ? 1 : 0), at - floorX};
}

// The CPU levels with bodies of their own (see steeringVectors below).
enum class Level { baseline, avx2, avx512 };

// Keeps a row's values in registers where the CPU level has room for it (HoldRows): left to
// itself GCC reads az0 and el0 from memory twice, once for the difference and once for the
// multiply-add, and the writer is bound by the L1's load bandwidth (4 rows of 144 bytes read per
// 144 written), not by its arithmetic. The empty asm only pins the value; the arithmetic is the
// same. Not on the baseline level, whose 8-lane values take two registers.
template <bool HoldRows = true, typename V>
[[gnu::always_inline]] inline void hold(V& value) noexcept
{
    if constexpr (HoldRows) __asm__("" : "+v"(value));
}

// row[c] = (az0 + fa (az1 - az0)) (el0 + fe (el1 - el0)) w: whole registers, then one half
// register (36 channels end in 4), then single channels.
template <bool HoldRows>
[[gnu::always_inline]] inline void writeRow(const float* az0, const float* az1, float fa, const float* el0,
                                            const float* el1, float fe, float w, std::size_t channels,
                                            float* row) noexcept
{
    auto at = [](const float* p) {
        Lanes v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    std::size_t c = 0;
    for (; c + lanes <= channels; c += lanes) {
        Lanes a0 = at(az0 + c), e0 = at(el0 + c);
        hold<HoldRows>(a0);
        hold<HoldRows>(e0);
        const Lanes v = ((a0 + fa * (at(az1 + c) - a0)) * (e0 + fe * (at(el1 + c) - e0))) * w;
        std::memcpy(row + c, &v, sizeof v);
    }
    if (c + lanes / 2 <= channels) {
        typedef float Half __attribute__((vector_size(lanes / 2 * sizeof(float))));
        Half a0, a1, e0, e1;
        std::memcpy(&a0, az0 + c, sizeof a0);
        std::memcpy(&a1, az1 + c, sizeof a1);
        std::memcpy(&e0, el0 + c, sizeof e0);
        std::memcpy(&e1, el1 + c, sizeof e1);
        hold<HoldRows>(a0);
        hold<HoldRows>(e0);
        const Half v = ((a0 + fa * (a1 - a0)) * (e0 + fe * (e1 - e0))) * w;
        std::memcpy(row + c, &v, sizeof v);
        c += lanes / 2;
    }
    for (; c < channels; ++c) row[c] = ((az0[c] + fa * (az1[c] - az0[c])) * (el0[c] + fe * (el1[c] - el0[c]))) * w;
}

// Where each of up to 16 directions reads the grid, found for 8 directions at a time: the
// element offsets of its two azimuth and two polar rows, the fractions between them, and whether
// its vector and weight are finite.
struct GridReads {
    alignas(32) std::int32_t az0[slots], az1[slots], el0[slots], el1[slots];
    alignas(32) float azFraction[slots], elFraction[slots];
    alignas(32) std::int32_t usable[slots];
};


[[gnu::always_inline]] inline Lanes load(const float* p) noexcept
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The x, y and z of 8 directions stored as rows of 3, by three whole-register loads and a few
// shuffles (filled element by element, the lanes cost more than the arctangent). Lanes past
// the directions found read the slots' earlier contents: computed, never used.
struct Coordinates {
    Lanes x, y, z;
};
[[gnu::always_inline]] inline Coordinates coordinatesAt(const float* xyz) noexcept
{
    const Lanes a = load(xyz), b = load(xyz + lanes), c = load(xyz + 2 * lanes);
    // a = x0 y0 z0 x1 y1 z1 x2 y2, b = z2 x3 y3 z3 x4 y4 z4 x5, c = y5 z5 x6 y6 z6 x7 y7 z7
    const Lanes ab_x = __builtin_shufflevector(a, b, 0, 3, 6, 9, 12, 15, 0, 0);
    const Lanes ab_y = __builtin_shufflevector(a, b, 1, 4, 7, 10, 13, 0, 0, 0);
    const Lanes ab_z = __builtin_shufflevector(a, b, 2, 5, 8, 11, 14, 0, 0, 0);
    return {__builtin_shufflevector(ab_x, c, 0, 1, 2, 3, 4, 5, 10, 13),
            __builtin_shufflevector(ab_y, c, 0, 1, 2, 3, 4, 8, 11, 14),
            __builtin_shufflevector(ab_z, c, 0, 1, 2, 3, 4, 9, 12, 15)};
}

[[gnu::always_inline]] inline void findGridReads(const Spherharm& grid, const DirectionWeights& weights,
                                                 const DirectionVectors& directions, std::size_t n,
                                                 GridReads& reads) noexcept
{
    const float lastAz = static_cast<float>(grid.azimuth.view.dim[0] - 1);
    const float lastEl = static_cast<float>(grid.elevation.view.dim[0] - 1);
    const auto azRow = static_cast<std::int32_t>(grid.azimuth.view.dim[1]);
    const auto elRow = static_cast<std::int32_t>(grid.elevation.view.dim[1]);
    const auto put = [](auto* to, auto v) { std::memcpy(to, &v, sizeof v); };
    for (std::size_t d0 = 0; d0 < n; d0 += lanes) {
        const Coordinates c = coordinatesAt(directions.data() + 3 * d0);
        const Lanes x = c.x, y = c.y, z = c.z, w = load(weights.data() + d0);
        const Lanes a = (arctangent2(y, x) * 0.15915494f + 0.5f) * lastAz;
        Spans az = spansAt(a, lastAz);
        // Past the last azimuth row by rounding: the first row, which is the same azimuth.
        const Rows wrap = a > lastAz;
        az.lo = wrap ? Rows{} : az.lo;
        az.hi = wrap ? Rows{} : az.hi;
        const Spans el = spansAt((z * 0.5f + 0.5f) * lastEl, lastEl);
        put(reads.az0 + d0, az.lo * azRow);
        put(reads.az1 + d0, az.hi * azRow);
        put(reads.azFraction + d0, az.fraction);
        put(reads.el0 + d0, el.lo * elRow);
        put(reads.el1 + d0, el.hi * elRow);
        put(reads.elFraction + d0, el.fraction);
        // Each product is 0 or, for an infinity or a NaN, NaN: one test for all four.
        put(reads.usable + d0, (x * 0.0f + y * 0.0f + z * 0.0f + w * 0.0f) == 0.0f);
    }
}

// Order 5 on the AVX-512 level: the azimuth table repeats each degree's column for every order
// (channel n^2 + n + m holds the value of degree m for all n, as Spherharm builds it), so a
// row's 36 azimuth values are 11 distinct ones, those of its last channels (25..35, m = -5..5).
// They are interpolated once in a 16-lane register and spread to the channels by one permute per
// 16 channels: a third less to read from the grid, and the same arithmetic for every value, so
// the same bits. (With AVX2 the spread would take two permutes and a blend per 8 channels.)
constexpr std::size_t fifthOrderChannels = 36;
typedef float Wide __attribute__((vector_size(16 * sizeof(float))));
typedef std::int32_t WideIndex __attribute__((vector_size(16 * sizeof(float))));
// Each channel's lane in the register holding channels 20..35 (lane 10 + m).
constexpr std::array<std::int32_t, 48> azimuthLanes = [] {
    std::array<std::int32_t, 48> lanesOf{};
    for (std::size_t n = 0, c = 0; n <= 5; ++n)
        for (int m = -static_cast<int>(n); m <= static_cast<int>(n); ++m, ++c) lanesOf[c] = 10 + m;
    return lanesOf;
}();
// The azimuth values of channels c .. c + 15.
[[gnu::always_inline]] inline Wide spreadAzimuth(Wide azimuth, std::size_t c) noexcept
{
    WideIndex lanesOf;
    std::memcpy(&lanesOf, azimuthLanes.data() + c, sizeof lanesOf);
    return __builtin_shuffle(azimuth, lanesOf);
}

[[gnu::always_inline]] inline void writeFifthOrderRow(const float* az0, const float* az1, float fa, const float* el0,
                                                      const float* el1, float fe, float w, float* row) noexcept
{
    auto at = [](const float* p) {
        Wide v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    constexpr std::size_t last16 = fifthOrderChannels - 16;
    Wide a0 = at(az0 + last16);
    hold(a0);
    const Wide azimuth = a0 + fa * (at(az1 + last16) - a0);
    for (std::size_t c = 0; c < 32; c += 16) {
        Wide e0 = at(el0 + c);
        hold(e0);
        const Wide v = (spreadAzimuth(azimuth, c) * (e0 + fe * (at(el1 + c) - e0))) * w;
        std::memcpy(row + c, &v, sizeof v);
    }
    typedef float Half __attribute__((vector_size(lanes / 2 * sizeof(float))));
    Half e0, e1;
    std::memcpy(&e0, el0 + 32, sizeof e0);
    std::memcpy(&e1, el1 + 32, sizeof e1);
    hold(e0);
    // Channels 32..35 hold degrees 2..5 of the last order: lanes 12..15 as they stand.
    const Half a = __builtin_shufflevector(azimuth, azimuth, 12, 13, 14, 15);
    const Half v = (a * (e0 + fe * (e1 - e0))) * w;
    std::memcpy(row + 32, &v, sizeof v);
}

template <Level level>
[[gnu::always_inline]] inline std::size_t writeSteeringVectors(const Spherharm& grid, std::size_t channels,
                                                               const DirectionWeights& weights,
                                                               const DirectionVectors& directions, std::size_t count,
                                                               float* rows, std::size_t rowStride) noexcept
{
    if (grid.azimuth.view.dim[0] == 0 || grid.elevation.view.dim[0] == 0) return 0;
    channels = std::min(channels, grid.azimuth.view.dim[1]);
    const std::size_t n = std::min<std::size_t>(count, slots);
    GridReads reads;
    findGridReads(grid, weights, directions, n, reads);
    const float* az = grid.azimuth.view.data;
    const float* el = grid.elevation.view.data;
    // Each usable direction writes the next row.
    const auto writeRows = [&](auto writeOne) {
        std::size_t written = 0;
        for (std::size_t d = 0; d < n; ++d) {
            if (reads.usable[d] == 0) continue;
            writeOne(d, rows + written * rowStride);
            ++written;
        }
        return written;
    };
    if (level == Level::avx512 && channels == fifthOrderChannels && grid.azimuth.view.dim[1] == fifthOrderChannels)
        return writeRows([&](std::size_t d, float* row) {
            writeFifthOrderRow(az + reads.az0[d], az + reads.az1[d], reads.azFraction[d], el + reads.el0[d],
                               el + reads.el1[d], reads.elFraction[d], weights(d), row);
        });
    return writeRows([&](std::size_t d, float* row) {
        writeRow<level != Level::baseline>(az + reads.az0[d], az + reads.az1[d], reads.azFraction[d],
                                           el + reads.el0[d], el + reads.el1[d], reads.elFraction[d], weights(d),
                                           channels, row);
    });
}

// One body per CPU level, picked once by the loader as for graph/HotLoop.h's clones (and under
// the same conditions; elsewhere the baseline body alone): the AVX levels hold the rows in
// registers, the AVX-512 level spreads order 5's azimuths. Multiversioned functions are
// dispatched only where they are called, so these sit behind the public one.
#if ORBIPHON_CPU_LEVELS
__attribute__((target("default"))) std::size_t perLevel(const Spherharm& grid, std::size_t channels,
                                                        const DirectionWeights& weights,
                                                        const DirectionVectors& directions, std::size_t count,
                                                        float* rows, std::size_t rowStride) noexcept
{
    return writeSteeringVectors<Level::baseline>(grid, channels, weights, directions, count, rows, rowStride);
}
__attribute__((target("avx2,fma"))) std::size_t perLevel(const Spherharm& grid, std::size_t channels,
                                                         const DirectionWeights& weights,
                                                         const DirectionVectors& directions, std::size_t count,
                                                         float* rows, std::size_t rowStride) noexcept
{
    return writeSteeringVectors<Level::avx2>(grid, channels, weights, directions, count, rows, rowStride);
}
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma"))) std::size_t perLevel(
    const Spherharm& grid, std::size_t channels, const DirectionWeights& weights, const DirectionVectors& directions,
    std::size_t count, float* rows, std::size_t rowStride) noexcept
{
    return writeSteeringVectors<Level::avx512>(grid, channels, weights, directions, count, rows, rowStride);
}
#else
std::size_t perLevel(const Spherharm& grid, std::size_t channels, const DirectionWeights& weights,
                     const DirectionVectors& directions, std::size_t count, float* rows,
                     std::size_t rowStride) noexcept
{
    return writeSteeringVectors<Level::baseline>(grid, channels, weights, directions, count, rows, rowStride);
}
#endif
}  // namespace

std::size_t steeringVectors(const Spherharm& grid, std::size_t channels, const DirectionWeights& weights,
                            const DirectionVectors& directions, std::size_t count, float* rows,
                            std::size_t rowStride) noexcept
{
    return perLevel(grid, channels, weights, directions, count, rows, rowStride);
}

}  // namespace tavrin
