#include "dsp/RankUpdate.h"

#include "dsp/Blas.h"
#include "dsp/Lanes.h"
#include "graph/HotLoop.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace tavrin::blas {

namespace {

// A group of rows and the registers of columns computed for it.
struct RowGroup {
    std::size_t row, rows, column, registers;
};

RowGroup rowGroupAt(std::size_t row, std::size_t count, std::size_t m, std::size_t width) noexcept
{
    return {row, std::min(rankUpdateRowGroup, count - row), rankUpdateFirstColumn(row, m, width),
            rankUpdateRegisters(row, m)};
}

// The update one row group at a time through sgemmAtB's clones: 4 rows x 2 registers per pass,
// 8 accumulators, all 16 vector registers of AVX2 in use.
void updateByRowGroups(std::size_t rows, std::size_t m, std::size_t width, std::size_t k, const float* s,
                       std::size_t lds, float* c, std::size_t ldc) noexcept
{
    for (std::size_t i = 0; i < rows; i += rankUpdateRowGroup) {
        const RowGroup g = rowGroupAt(i, rows, m, width);
        sgemmAtB(g.rows, 8 * g.registers, k, 1.0f, s + g.row, lds, s + g.column, lds, 1.0f,
                 c + g.row * ldc + g.column, ldc);
    }
}

}  // namespace

}  // namespace tavrin::blas

// Function multiversioning needs ifunc resolvers, which ThreadSanitizer cannot run (see
// graph/HotLoop.h); there, and off GCC on x86-64, every CPU runs the row-group update.
#if ORBIPHON_CPU_LEVELS

namespace tavrin::blas {

namespace {

using lanes::Lanes;
// Compiled for AVX-512 only, called only from the AVX-512 version below.
#define ORBIPHON_AVX512 __attribute__((target("arch=x86-64-v4")))

// 16 floats: this CPU level runs a 512-bit multiply-add at the rate of a 256-bit one, so pairs of
// 8-float column registers go as one. Each lane is still one element of C with its own chain of
// multiply-adds, so the register width changes nothing in the arithmetic.
typedef float Wide __attribute__((vector_size(16 * sizeof(float))));

[[gnu::always_inline]] ORBIPHON_AVX512 inline Wide loadWide(const float* p) noexcept
{
    Wide v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] ORBIPHON_AVX512 inline void storeWide(float* p, Wide v) noexcept { std::memcpy(p, &v, sizeof v); }

// The accumulators of R rows from `row` times W 8-float registers from `column`: W / 2 wide
// ones, then a last 8-float one when W is odd, each its own chain of multiply-adds over the
// vectors. R and W are fixed at compile time, every helper is inlined and its loops unrolled
// early (the pragmas), so that GCC splits the tile into registers instead of keeping a copy of
// it on the stack around the loop.
template <std::size_t R, std::size_t W>
struct Tile {
    static constexpr std::size_t wide = W / 2;
    static constexpr bool odd = W % 2 != 0;
    Wide pairs[R][wide > 0 ? wide : 1];
    Lanes last[R];
};

template <std::size_t R, std::size_t W>
[[gnu::always_inline]] ORBIPHON_AVX512 inline void loadTile(Tile<R, W>& acc, std::size_t row, std::size_t column,
                                                            const float* c, std::size_t ldc) noexcept
{
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
        const float* at = c + (row + r) * ldc + column;
        #pragma GCC unroll 8
        for (std::size_t w = 0; w < Tile<R, W>::wide; ++w) acc.pairs[r][w] = loadWide(at + 16 * w);
        if constexpr (Tile<R, W>::odd) acc.last[r] = lanes::load(at + 16 * Tile<R, W>::wide);
    }
}

// One vector's products: its registers from the group's first column, times its elements at
// the group's rows.
template <std::size_t R, std::size_t W>
[[gnu::always_inline]] ORBIPHON_AVX512 inline void addTile(Tile<R, W>& acc, std::size_t row, std::size_t column,
                                                           const float* vector) noexcept
{
    constexpr std::size_t wide = Tile<R, W>::wide;
    Wide columns[wide > 0 ? wide : 1];
    Lanes lastColumns{};
    #pragma GCC unroll 8
    for (std::size_t w = 0; w < wide; ++w) columns[w] = loadWide(vector + column + 16 * w);
    if constexpr (Tile<R, W>::odd) lastColumns = lanes::load(vector + column + 16 * wide);
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
        const float x = vector[row + r];
        #pragma GCC unroll 8
        for (std::size_t w = 0; w < wide; ++w) acc.pairs[r][w] += x * columns[w];
        if constexpr (Tile<R, W>::odd) acc.last[r] += x * lastColumns;
    }
}

template <std::size_t R, std::size_t W>
[[gnu::always_inline]] ORBIPHON_AVX512 inline void storeTile(const Tile<R, W>& acc, std::size_t row, std::size_t column,
                                                             float* c, std::size_t ldc) noexcept
{
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
        float* at = c + (row + r) * ldc + column;
        #pragma GCC unroll 8
        for (std::size_t w = 0; w < Tile<R, W>::wide; ++w) storeWide(at + 16 * w, acc.pairs[r][w]);
        if constexpr (Tile<R, W>::odd) lanes::store(at + 16 * Tile<R, W>::wide, acc.last[r]);
    }
}

// One pass over the k vectors for the group of R1 rows from rowA, W1 registers from columnA
// and, when R2 > 0, the group from rowB beside it: two narrow groups together keep enough
// chains in flight to hide the multiply-add latency. The groups' places come as plain numbers:
// a struct passed by value was stored field by field and read back as one wide load, which
// store forwarding cannot serve (a stall per pass).
template <std::size_t R1, std::size_t W1, std::size_t R2, std::size_t W2>
ORBIPHON_AVX512 void pass(std::size_t rowA, std::size_t columnA, std::size_t rowB, std::size_t columnB, std::size_t k,
                          const float* s, std::size_t lds, float* c, std::size_t ldc) noexcept
{
    Tile<R1, W1> first;
    [[maybe_unused]] Tile<std::max<std::size_t>(R2, 1), std::max<std::size_t>(W2, 1)> second;
    loadTile<R1, W1>(first, rowA, columnA, c, ldc);
    if constexpr (R2 > 0) loadTile<R2, W2>(second, rowB, columnB, c, ldc);
    const float* const end = s + k * lds;  // k > 0
    for (const float* vector = s; vector != end; vector += lds) {
        addTile<R1, W1>(first, rowA, columnA, vector);
        if constexpr (R2 > 0) addTile<R2, W2>(second, rowB, columnB, vector);
    }
    storeTile<R1, W1>(first, rowA, columnA, c, ldc);
    if constexpr (R2 > 0) storeTile<R2, W2>(second, rowB, columnB, c, ldc);
}

using Pass = void (*)(std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, const float*, std::size_t, float*,
                      std::size_t) noexcept;

constexpr std::size_t maxRegisters = rankUpdateMaxWidth / 8;
// Groups of at most this many registers are paired.
constexpr std::size_t narrow = 2;

// Passes of one group, by [rows - 1][registers - 1].
template <std::size_t... I>
constexpr auto singlePasses(std::index_sequence<I...>) noexcept
{
    return std::array<Pass, sizeof...(I)>{&pass<I / maxRegisters + 1, I % maxRegisters + 1, 0, 0>...};
}
// Passes of a whole narrow group and a second narrow group, by [registers of the first - 1]
// [rows of the second - 1][registers of the second - 1].
template <std::size_t... I>
constexpr auto pairedPasses(std::index_sequence<I...>) noexcept
{
    constexpr std::size_t perFirst = rankUpdateRowGroup * narrow;
    return std::array<Pass, sizeof...(I)>{
        &pass<rankUpdateRowGroup, I / perFirst + 1, I % perFirst / narrow + 1, I % narrow + 1>...};
}

void runSingle(const RowGroup& g, std::size_t k, const float* s, std::size_t lds, float* c, std::size_t ldc) noexcept
{
    static constexpr auto passes = singlePasses(std::make_index_sequence<rankUpdateRowGroup * maxRegisters>{});
    passes[(g.rows - 1) * maxRegisters + g.registers - 1](g.row, g.column, 0, 0, k, s, lds, c, ldc);
}

void runPaired(const RowGroup& a, const RowGroup& b, std::size_t k, const float* s, std::size_t lds, float* c,
               std::size_t ldc) noexcept
{
    static constexpr auto passes = pairedPasses(std::make_index_sequence<narrow * rankUpdateRowGroup * narrow>{});
    passes[((a.registers - 1) * rankUpdateRowGroup + b.rows - 1) * narrow + b.registers - 1](a.row, a.column, b.row,
                                                                                           b.column, k, s, lds, c, ldc);
}

// Without AVX-512: 16 registers hold no wider tile than sgemmAtB's.
[[gnu::target("default")]] void rankUpdateDispatch(std::size_t rows, std::size_t m, std::size_t width, std::size_t k,
                                                   const float* s, std::size_t lds, float* c, std::size_t ldc) noexcept
{
    updateByRowGroups(rows, m, width, k, s, lds, c, ldc);
}

// Groups of 3 to 5 registers run alone (12 to 20 accumulators); the narrow ones, which come
// last (registers do not grow down the rows), run in pairs, the widest with the narrowest (the
// first of a pair is never the last group, so it has all 4 rows).
[[gnu::target("arch=x86-64-v4")]] void rankUpdateDispatch(std::size_t rows, std::size_t m, std::size_t width,
                                                          std::size_t k, const float* s, std::size_t lds, float* c,
                                                          std::size_t ldc) noexcept
{
    std::array<std::size_t, rankUpdateMaxWidth / rankUpdateRowGroup> narrowRows;  // where the narrow groups start
    std::size_t narrowCount = 0;
    for (std::size_t i = 0; i < rows; i += rankUpdateRowGroup) {
        if (rankUpdateRegisters(i, m) > narrow)
            runSingle(rowGroupAt(i, rows, m, width), k, s, lds, c, ldc);
        else
            narrowRows[narrowCount++] = i;
    }
    auto narrowGroup = [&](std::size_t n) { return rowGroupAt(narrowRows[n], rows, m, width); };
    std::size_t first = 0, last = narrowCount;
    for (; last - first >= 2; ++first, --last) runPaired(narrowGroup(first), narrowGroup(last - 1), k, s, lds, c, ldc);
    if (first < last) runSingle(narrowGroup(first), k, s, lds, c, ldc);
}

}  // namespace

}  // namespace tavrin::blas

#undef ORBIPHON_AVX512

#else

namespace tavrin::blas {
namespace {

void rankUpdateDispatch(std::size_t rows, std::size_t m, std::size_t width, std::size_t k, const float* s,
                        std::size_t lds, float* c, std::size_t ldc) noexcept
{
    updateByRowGroups(rows, m, width, k, s, lds, c, ldc);
}

}  // namespace
}  // namespace tavrin::blas

#endif

namespace tavrin::blas {

void rankUpdateRows(std::size_t rows, std::size_t m, std::size_t width, std::size_t k, const float* s,
                    std::size_t lds, float* c, std::size_t ldc) noexcept
{
    if (k > 0) rankUpdateDispatch(rows, m, width, k, s, lds, c, ldc);
}

}  // namespace tavrin::blas
