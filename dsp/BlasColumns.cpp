// blas::cgemvColumns: the complex product of a matrix stored column by column, the array
// processor's linear part. Every row's sums run across the columns in a lane of their own, so the
// register width changes nothing in a row's arithmetic: CPUs with AVX-512 take 16 rows per
// register (half the multiply-adds, which leaves the product waiting only on the stream of the
// matrix), the others 8, and both give the same bits.

#include "dsp/Blas.h"
#include "dsp/Lanes.h"
#include "graph/HotLoop.h"

#include <cstring>

// A version for AVX-512 that runs its own code (function multiversioning: the clones of
// ORBIPHON_HOT_LOOP share one body); not under ThreadSanitizer, for the same reason as those.
#if ORBIPHON_CPU_LEVELS
#define ORBIPHON_WIDE_COLUMNS 1
#include <immintrin.h>
#else
#define ORBIPHON_WIDE_COLUMNS 0
#endif

namespace tavrin::blas {

namespace {

using lanes::Lanes;

// The two orders of summation per row. Chained: Re y += Re W Re x, then Re y -= Im W Im x, column
// after column (two dependent multiply-adds per column; enough sums side by side from 25 rows
// on). Apart: the four real products in sums of their own, combined at the end, so that narrower
// products still keep eight or more multiply-adds in flight.
enum class Sums { chained, apart };

// The order each product takes: by the number of groups of 4 rows summed in one pass.
constexpr Sums sumsFor(std::size_t quads) noexcept { return quads >= 7 ? Sums::chained : Sums::apart; }

// Rows [r0, r0 + 4 Quads) in 8-lane registers: Quads / 2 whole registers and, for odd Quads, one
// half register. Apart, a single register's columns also split into `Phases` interleaved sums.
template <std::size_t Quads, std::size_t Phases>
[[gnu::always_inline]] inline void rowsInLanes(std::size_t r0, std::size_t rows, std::size_t cols, const float* w,
                                               std::size_t ldw, std::size_t imOffset, const float* xr,
                                               const float* xi, std::size_t incx, float* yr, float* yi) noexcept
{
    constexpr std::size_t groups = (Quads + 1) / 2;
    constexpr bool chained = sumsFor(Quads) == Sums::chained;
    static_assert(!chained || Phases == 1);
    Lanes rr[Phases][groups] = {}, ii[Phases][groups] = {}, ri[Phases][groups] = {}, ir[Phases][groups] = {};
    const auto column = [&](std::size_t q, std::size_t phase) __attribute__((always_inline)) {
        const float* re = w + q * ldw + r0;
        const float* im = re + imOffset;
        const float u = xr[q * incx], v = xi[q * incx];
        for (std::size_t b = 0; b < groups; ++b) {
            const bool whole = 2 * b + 1 < Quads;
            const Lanes a = whole ? lanes::load(re + b * lanes::width) : lanes::loadHalf(re + b * lanes::width);
            const Lanes c = whole ? lanes::load(im + b * lanes::width) : lanes::loadHalf(im + b * lanes::width);
            if constexpr (chained) {
                rr[phase][b] += a * u;
                ri[phase][b] += a * v;
                rr[phase][b] -= c * v;
                ri[phase][b] += c * u;
            } else {
                rr[phase][b] += a * u;
                ii[phase][b] += c * v;
                ri[phase][b] += a * v;
                ir[phase][b] += c * u;
            }
        }
    };
    std::size_t q = 0;
    for (; q + Phases <= cols; q += Phases)
        for (std::size_t phase = 0; phase < Phases; ++phase) column(q + phase, phase);
    for (; q < cols; ++q) column(q, 0);
    float outR[groups * lanes::width], outI[groups * lanes::width];
    for (std::size_t b = 0; b < groups; ++b) {
        Lanes sr = chained ? rr[0][b] : rr[0][b] - ii[0][b], si = chained ? ri[0][b] : ri[0][b] + ir[0][b];
        for (std::size_t phase = 1; phase < Phases; ++phase) {
            sr += rr[phase][b] - ii[phase][b];
            si += ri[phase][b] + ir[phase][b];
        }
        lanes::store(outR + b * lanes::width, sr);
        lanes::store(outI + b * lanes::width, si);
    }
    const std::size_t count = rows - r0 < 4 * Quads ? rows - r0 : 4 * Quads;
    std::memcpy(yr + r0, outR, sizeof(float) * count);
    std::memcpy(yi + r0, outI, sizeof(float) * count);
}

// Up to 36 rows (order 5) per pass over the columns.
constexpr std::size_t passRows = 36;

// The groups of 4 rows that the pass from r0 sums.
[[gnu::always_inline]] inline std::size_t passQuads(std::size_t r0, std::size_t rows) noexcept
{
    return ((rows - r0 < passRows ? rows - r0 : passRows) + 3) / 4;
}

}  // namespace

ORBIPHON_HOT_LOOP
void cgemvColumnsEightLanes(std::size_t rows, std::size_t cols, const float* w, std::size_t ldw, std::size_t imOffset,
                            const float* xr, const float* xi, std::size_t incx, float* yr, float* yi) noexcept
{
    for (std::size_t r0 = 0; r0 < rows; r0 += passRows) {
#define ORBIPHON_PASS_CASE(quads, phases) \
    case quads: rowsInLanes<quads, phases>(r0, rows, cols, w, ldw, imOffset, xr, xi, incx, yr, yi); break;
        switch (passQuads(r0, rows)) {
            ORBIPHON_PASS_CASE(1, 2)
            ORBIPHON_PASS_CASE(2, 2)
            ORBIPHON_PASS_CASE(3, 1)
            ORBIPHON_PASS_CASE(4, 1)
            ORBIPHON_PASS_CASE(5, 1)
            ORBIPHON_PASS_CASE(6, 1)
            ORBIPHON_PASS_CASE(7, 1)
            ORBIPHON_PASS_CASE(8, 1)
        default: rowsInLanes<9, 1>(r0, rows, cols, w, ldw, imOffset, xr, xi, incx, yr, yi); break;
        }
#undef ORBIPHON_PASS_CASE
    }
}

namespace {

#if ORBIPHON_WIDE_COLUMNS

#define ORBIPHON_V4 __attribute__((target("arch=x86-64-v4")))

typedef float Wide __attribute__((vector_size(16 * sizeof(float))));

// The first Count floats from p into a 16-lane register, the rest 0 (nothing beyond is read).
template <std::size_t Count>
[[gnu::always_inline]] ORBIPHON_V4 inline Wide loadFirst(const float* p) noexcept
{
    if constexpr (Count == 16) {
        Wide v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return Wide(_mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << Count) - 1), p));
    }
}

constexpr std::size_t lineFloats = 64 / sizeof(float);
// Fed by the hardware prefetcher alone, the 16-lane product waits on the L3 (its multiply-adds
// take less time than the stream); touching the lines of each column 8 KB ahead (a third of an
// order-5 bin, on into the next bin's columns as the encoder stores them, bin after bin, each
// column's imaginary parts right after its real parts) brings the product close to the rate of a
// plain read of the same bytes. Prefetches beyond the matrix's end do not fault.
constexpr std::size_t prefetchAhead = 8192 / sizeof(float);

// Rows [r0, r0 + 4 Quads) in 16-lane registers, 3 <= Quads <= 9: the same sums per row as
// rowsInLanes<Quads, 1>.
template <std::size_t Quads>
[[gnu::always_inline]] ORBIPHON_V4 inline void rowsInWideLanes(std::size_t r0, std::size_t rows, std::size_t cols,
                                                             const float* w, std::size_t ldw, std::size_t imOffset,
                                                             const float* xr, const float* xi, std::size_t incx,
                                                             float* yr, float* yi) noexcept
{
    constexpr std::size_t groups = (4 * Quads + 15) / 16, lastCount = 4 * Quads - 16 * (groups - 1);
    constexpr bool chained = sumsFor(Quads) == Sums::chained;
    Wide rr[groups] = {}, ii[groups] = {}, ri[groups] = {}, ir[groups] = {};
    for (std::size_t q = 0; q < cols; ++q) {
        const float* re = w + q * ldw + r0;
        const float* im = re + imOffset;
        const float u = xr[q * incx], v = xi[q * incx];
        for (std::size_t line = 0; line < 2 * 4 * Quads; line += lineFloats)
            __builtin_prefetch(re + line + prefetchAhead, 0, 3);
        for (std::size_t b = 0; b < groups; ++b) {
            const bool last = b + 1 == groups;
            const Wide a = last ? loadFirst<lastCount>(re + 16 * b) : loadFirst<16>(re + 16 * b);
            const Wide c = last ? loadFirst<lastCount>(im + 16 * b) : loadFirst<16>(im + 16 * b);
            if constexpr (chained) {
                rr[b] += a * u;
                ri[b] += a * v;
                rr[b] -= c * v;
                ri[b] += c * u;
            } else {
                rr[b] += a * u;
                ii[b] += c * v;
                ri[b] += a * v;
                ir[b] += c * u;
            }
        }
    }
    float outR[groups * 16], outI[groups * 16];
    for (std::size_t b = 0; b < groups; ++b) {
        const Wide sr = chained ? rr[b] : rr[b] - ii[b], si = chained ? ri[b] : ri[b] + ir[b];
        std::memcpy(outR + 16 * b, &sr, sizeof sr);
        std::memcpy(outI + 16 * b, &si, sizeof si);
    }
    const std::size_t count = rows - r0 < 4 * Quads ? rows - r0 : 4 * Quads;
    std::memcpy(yr + r0, outR, sizeof(float) * count);
    std::memcpy(yi + r0, outI, sizeof(float) * count);
}

__attribute__((target("default"))) void columnsProduct(std::size_t rows, std::size_t cols, const float* w,
                                                       std::size_t ldw, std::size_t imOffset, const float* xr,
                                                       const float* xi, std::size_t incx, float* yr, float* yi) noexcept
{
    cgemvColumnsEightLanes(rows, cols, w, ldw, imOffset, xr, xi, incx, yr, yi);
}

// The passes of cgemvColumnsEightLanes; those of up to 8 rows, a single 8-lane register with its
// columns in two phases, run as they are.
ORBIPHON_V4 void columnsProduct(std::size_t rows, std::size_t cols, const float* w, std::size_t ldw,
                                std::size_t imOffset, const float* xr, const float* xi, std::size_t incx, float* yr,
                                float* yi) noexcept
{
    for (std::size_t r0 = 0; r0 < rows; r0 += passRows) {
#define ORBIPHON_PASS_CASE(quads) \
    case quads: rowsInWideLanes<quads>(r0, rows, cols, w, ldw, imOffset, xr, xi, incx, yr, yi); break;
        switch (passQuads(r0, rows)) {
        case 1: rowsInLanes<1, 2>(r0, rows, cols, w, ldw, imOffset, xr, xi, incx, yr, yi); break;
        case 2: rowsInLanes<2, 2>(r0, rows, cols, w, ldw, imOffset, xr, xi, incx, yr, yi); break;
            ORBIPHON_PASS_CASE(3)
            ORBIPHON_PASS_CASE(4)
            ORBIPHON_PASS_CASE(5)
            ORBIPHON_PASS_CASE(6)
            ORBIPHON_PASS_CASE(7)
            ORBIPHON_PASS_CASE(8)
        default: rowsInWideLanes<9>(r0, rows, cols, w, ldw, imOffset, xr, xi, incx, yr, yi); break;
        }
#undef ORBIPHON_PASS_CASE
    }
}

#undef ORBIPHON_V4

#else

void columnsProduct(std::size_t rows, std::size_t cols, const float* w, std::size_t ldw, std::size_t imOffset,
                    const float* xr, const float* xi, std::size_t incx, float* yr, float* yi) noexcept
{
    cgemvColumnsEightLanes(rows, cols, w, ldw, imOffset, xr, xi, incx, yr, yi);
}

#endif

}  // namespace

void cgemvColumns(std::size_t rows, std::size_t cols, const float* w, std::size_t ldw, std::size_t imOffset,
                  const float* xr, const float* xi, std::size_t incx, float* yr, float* yi) noexcept
{
    columnsProduct(rows, cols, w, ldw, imOffset, xr, xi, incx, yr, yi);
}

}  // namespace tavrin::blas
