#include "dsp/RankUpdate.h"

#include "dsp/Blas.h"
#include "dsp/Lanes.h"
#include "graph/HotLoop.h"

#include <algorithm>
#include <array>
#include <cstdint>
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
                       std::size_t lds, float* c, std::size_t ldc, RankUpdateInto into) noexcept
{
    const float beta = into == RankUpdateInto::zero ? 0.0f : 1.0f;
    for (std::size_t i = 0; i < rows; i += rankUpdateRowGroup) {
        const RowGroup g = rowGroupAt(i, rows, m, width);
        sgemmAtB(g.rows, 8 * g.registers, k, 1.0f, s + g.row, lds, s + g.column, lds, beta,
                 c + g.row * ldc + g.column, ldc);
    }
}

// The 16-lane accumulators a pass of the AVX-512 tiles may hold: with the column registers of its
// groups (at most 6) and a broadcast, all within the 32 vector registers.
constexpr std::size_t accumulatorBudget = 24;

[[nodiscard]] constexpr std::size_t accumulators(std::size_t registers) noexcept
{
    return rankUpdateRowGroup * ((registers + 1) / 2);
}

// The row groups of an update, in row order.
struct RowGroups {
    std::array<RowGroup, rankUpdateMaxGroups> at;
    std::size_t count = 0;
    std::size_t accumulators = 0;  // of all groups
};

RowGroups rowGroupsOf(std::size_t rows, std::size_t m, std::size_t width) noexcept
{
    RowGroups groups;
    for (std::size_t row = 0; row < rows; row += rankUpdateRowGroup) {
        groups.at[groups.count++] = rowGroupAt(row, rows, m, width);
        groups.accumulators += accumulators(groups.at[groups.count - 1].registers);
    }
    return groups;
}

// Splits the row groups into passes of up to 3 groups and `budget` accumulators: each pass takes
// the widest group left and as many of the narrowest as fit (registers do not grow down the rows,
// so those are the first and the last ones left). Hands each pass to `run` (its first group and,
// from `narrowest`, the `count` - 1 others, all in row order); returns the number of passes.
template <typename Run>
std::size_t splitIntoPasses(const RowGroups& groups, std::size_t budget, Run run) noexcept
{
    std::size_t passes = 0;
    for (std::size_t first = 0, last = groups.count; first < last; ++passes) {
        const std::size_t widest = first++;
        const std::size_t taken = accumulators(groups.at[widest].registers);
        std::size_t left = budget > taken ? budget - taken : 0, count = 1;
        while (count < rankUpdateGroupsPerPass && first < last &&
               accumulators(groups.at[last - 1].registers) <= left) {
            left -= accumulators(groups.at[--last].registers);
            ++count;
        }
        run(widest, last, count);
    }
    return passes;
}

}  // namespace

// As few passes as the register budget and the groups per pass allow, and those as even as the
// split finds: a pass of few accumulators waits on the multiply-add latency, so the budget
// starts at an even share and grows only as needed.
RankUpdatePlan::RankUpdatePlan(std::size_t rowCount, std::size_t channels, std::size_t paddedWidth) noexcept
    : rows(rowCount), m(channels), width(paddedWidth)
{
    const RowGroups groups = rowGroupsOf(rows, m, width);
    if (groups.count == 0) return;
    const auto ceilDiv = [](std::size_t a, std::size_t b) { return (a + b - 1) / b; };
    const std::size_t fewest =
        std::max(ceilDiv(groups.accumulators, accumulatorBudget), ceilDiv(groups.count, rankUpdateGroupsPerPass));
    std::size_t budget = ceilDiv(groups.accumulators, fewest);
    const auto countOnly = [](std::size_t, std::size_t, std::size_t) {};
    while (budget < accumulatorBudget && splitIntoPasses(groups, budget, countOnly) > fewest)
        budget += rankUpdateRowGroup;
    splitIntoPasses(groups, budget, [&](std::size_t widest, std::size_t narrowest, std::size_t count) {
        Pass& pass = passes[passCount++];
        pass.count = static_cast<std::uint8_t>(count);
        for (std::size_t n = 0; n < count; ++n) {
            const RowGroup& g = groups.at[n == 0 ? widest : narrowest + n - 1];
            pass.groups[n] = {static_cast<std::uint8_t>(g.row), static_cast<std::uint8_t>(g.column),
                              static_cast<std::uint8_t>(g.registers)};
        }
    });
}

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

[[gnu::always_inline]] ORBIPHON_AVX512 inline Wide splat(float v) noexcept
{
    return Wide{v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v};
}

// The accumulators of a row group's 4 rows times W 8-float registers from its first column:
// W / 2 wide ones, then a last 8-float one when W is odd, each its own chain of multiply-adds
// over the vectors. W is fixed at compile time, every helper is inlined and its loops unrolled
// early (the pragmas), so that GCC splits the tile into registers instead of keeping a copy of
// it on the stack around the loop. A last group of fewer rows computes all 4 (its row indices
// stay inside the vectors' padded width) and keeps only its own: its other rows start from 0
// and are never stored, so nothing of C beyond `rows` is read or written.
template <std::size_t W>
struct Tile {
    static constexpr std::size_t rows = rankUpdateRowGroup;
    static constexpr std::size_t wide = W / 2;
    static constexpr bool odd = W % 2 != 0;
    Wide pairs[rows][wide > 0 ? wide : 1];
    Lanes last[rows];
};

// The first `loadedRows` rows from C, the others from 0.
template <std::size_t W>
[[gnu::always_inline]] ORBIPHON_AVX512 inline void loadTile(Tile<W>& acc, std::size_t row, std::size_t column,
                                                            std::size_t loadedRows, const float* c,
                                                            std::size_t ldc) noexcept
{
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < Tile<W>::rows; ++r) {
        const float* at = c + (row + r) * ldc + column;
        const bool live = r < loadedRows;
        #pragma GCC unroll 8
        for (std::size_t w = 0; w < Tile<W>::wide; ++w) acc.pairs[r][w] = live ? loadWide(at + 16 * w) : Wide{};
        if constexpr (Tile<W>::odd) acc.last[r] = live ? lanes::load(at + 16 * Tile<W>::wide) : Lanes{};
    }
}

// One vector's products: its registers from the group's first column (`columns`), times its
// elements at the group's rows (`rows`).
template <std::size_t W>
[[gnu::always_inline]] ORBIPHON_AVX512 inline void addTile(Tile<W>& acc, const float* rows,
                                                           const float* columns) noexcept
{
    constexpr std::size_t wide = Tile<W>::wide;
    Wide column[wide > 0 ? wide : 1];
    Lanes lastColumn{};
    #pragma GCC unroll 8
    for (std::size_t w = 0; w < wide; ++w) column[w] = loadWide(columns + 16 * w);
    if constexpr (Tile<W>::odd) lastColumn = lanes::load(columns + 16 * wide);
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < Tile<W>::rows; ++r) {
        // A row of several registers broadcasts its element once for all of them (left alone,
        // GCC folds a broadcast from memory into each multiply-add, measured slower); a row of
        // one register keeps the folded form, measured faster there.
        Wide x = splat(rows[r]);
        if constexpr (W > 2) __asm__("" : "+v"(x));
        #pragma GCC unroll 8
        for (std::size_t w = 0; w < wide; ++w) acc.pairs[r][w] += x * column[w];
        if constexpr (Tile<W>::odd) acc.last[r] += __builtin_shufflevector(x, x, 0, 1, 2, 3, 4, 5, 6, 7) * lastColumn;
    }
}

template <std::size_t W>
[[gnu::always_inline]] ORBIPHON_AVX512 inline void storeTile(const Tile<W>& acc, std::size_t row, std::size_t column,
                                                             std::size_t liveRows, float* c, std::size_t ldc) noexcept
{
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < Tile<W>::rows; ++r) {
        if (r >= liveRows) break;
        float* at = c + (row + r) * ldc + column;
        #pragma GCC unroll 8
        for (std::size_t w = 0; w < Tile<W>::wide; ++w) storeWide(at + 16 * w, acc.pairs[r][w]);
        if constexpr (Tile<W>::odd) lanes::store(at + 16 * Tile<W>::wide, acc.last[r]);
    }
}

// Up to three row groups in one pass over the k vectors, of W1 >= W2 >= W3 registers (0: no
// group): enough chains of multiply-adds in flight to hide their latency, and each vector's
// loop run once for all of them. The groups' places come as plain numbers: a struct passed by
// value was stored field by field and read back as one wide load, which store forwarding cannot
// serve (a stall per pass).
template <std::size_t W1, std::size_t W2, std::size_t W3>
ORBIPHON_AVX512 void pass(std::size_t rowA, std::size_t columnA, std::size_t rowB, std::size_t columnB,
                          std::size_t rowC, std::size_t columnC, std::size_t rows, RankUpdateInto into, std::size_t k,
                          const float* s, std::size_t lds, float* c, std::size_t ldc) noexcept
{
    const auto liveRows = [rows](std::size_t row) { return std::min(rankUpdateRowGroup, rows - row); };
    const auto loadedRows = [&](std::size_t row) { return into == RankUpdateInto::zero ? 0 : liveRows(row); };
    Tile<W1> a;
    [[maybe_unused]] Tile<std::max<std::size_t>(W2, 1)> b;
    [[maybe_unused]] Tile<std::max<std::size_t>(W3, 1)> g;
    loadTile<W1>(a, rowA, columnA, loadedRows(rowA), c, ldc);
    if constexpr (W2 > 0) loadTile<W2>(b, rowB, columnB, loadedRows(rowB), c, ldc);
    if constexpr (W3 > 0) loadTile<W3>(g, rowC, columnC, loadedRows(rowC), c, ldc);
    // Each group reads the vectors through pointers of its own: from row and column offsets GCC
    // made a register per row, more than x86-64 has, and reloaded them in the loop.
    const float *rowsA = s + rowA, *columnsA = s + columnA;
    const float *rowsB = s + rowB, *columnsB = s + columnB;
    const float *rowsC = s + rowC, *columnsC = s + columnC;
    for (std::size_t p = 0; p < k; ++p) {  // k > 0
        addTile<W1>(a, rowsA, columnsA);
        rowsA += lds, columnsA += lds;
        if constexpr (W2 > 0) {
            addTile<W2>(b, rowsB, columnsB);
            rowsB += lds, columnsB += lds;
        }
        if constexpr (W3 > 0) {
            addTile<W3>(g, rowsC, columnsC);
            rowsC += lds, columnsC += lds;
        }
    }
    storeTile<W1>(a, rowA, columnA, liveRows(rowA), c, ldc);
    if constexpr (W2 > 0) storeTile<W2>(b, rowB, columnB, liveRows(rowB), c, ldc);
    if constexpr (W3 > 0) storeTile<W3>(g, rowC, columnC, liveRows(rowC), c, ldc);
}

using Pass = void (*)(std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
                      RankUpdateInto, std::size_t, const float*, std::size_t, float*, std::size_t) noexcept;

constexpr std::size_t maxRegisters = rankUpdateMaxWidth / 8;

// The passes by the registers of their groups, [W1][W2][W3] with 0 for no group; only the orders
// W1 >= W2 >= W3 (with no group after an absent one) are made.
constexpr std::size_t passIndex(std::size_t w1, std::size_t w2, std::size_t w3) noexcept
{
    return (w1 * (maxRegisters + 1) + w2) * (maxRegisters + 1) + w3;
}
template <std::size_t I>
constexpr Pass passAt() noexcept
{
    constexpr std::size_t n = maxRegisters + 1;
    constexpr std::size_t w1 = I / (n * n), w2 = I / n % n, w3 = I % n;
    if constexpr (w1 >= 1 && w1 >= w2 && w2 >= w3)
        return &pass<w1, w2, w3>;
    else
        return nullptr;
}
template <std::size_t... I>
constexpr auto passTable(std::index_sequence<I...>) noexcept
{
    return std::array<Pass, sizeof...(I)>{passAt<I>()...};
}

// One pass of the plan (its groups in row order, hence widest first).
void runPass(const RankUpdatePlan::Pass& pass, std::size_t rows, RankUpdateInto into, std::size_t k, const float* s,
             std::size_t lds, float* c, std::size_t ldc) noexcept
{
    static constexpr auto passes =
        passTable(std::make_index_sequence<(maxRegisters + 1) * (maxRegisters + 1) * (maxRegisters + 1)>{});
    const auto& [a, b, g] = pass.groups;
    passes[passIndex(a.registers, pass.count > 1 ? b.registers : 0, pass.count > 2 ? g.registers : 0)](
        a.row, a.column, b.row, b.column, g.row, g.column, rows, into, k, s, lds, c, ldc);
}

// Without AVX-512: 16 registers hold no wider tile than sgemmAtB's.
[[gnu::target("default")]] void rankUpdateDispatch(const RankUpdatePlan& plan, std::size_t k, const float* s,
                                                   std::size_t lds, float* c, std::size_t ldc,
                                                   RankUpdateInto into) noexcept
{
    updateByRowGroups(plan.rows, plan.m, plan.width, k, s, lds, c, ldc, into);
}

[[gnu::target("arch=x86-64-v4")]] void rankUpdateDispatch(const RankUpdatePlan& plan, std::size_t k, const float* s,
                                                          std::size_t lds, float* c, std::size_t ldc,
                                                          RankUpdateInto into) noexcept
{
    for (std::size_t p = 0; p < plan.passCount; ++p) runPass(plan.passes[p], plan.rows, into, k, s, lds, c, ldc);
}

}  // namespace

}  // namespace tavrin::blas

#undef ORBIPHON_AVX512

#else

namespace tavrin::blas {
namespace {

void rankUpdateDispatch(const RankUpdatePlan& plan, std::size_t k, const float* s, std::size_t lds, float* c,
                        std::size_t ldc, RankUpdateInto into) noexcept
{
    updateByRowGroups(plan.rows, plan.m, plan.width, k, s, lds, c, ldc, into);
}

}  // namespace
}  // namespace tavrin::blas

#endif

namespace tavrin::blas {

void rankUpdateRows(const RankUpdatePlan& plan, std::size_t k, const float* s, std::size_t lds, float* c,
                    std::size_t ldc, RankUpdateInto into) noexcept
{
    if (k > 0) rankUpdateDispatch(plan, k, s, lds, c, ldc, into);
}

void rankUpdateRows(std::size_t rows, std::size_t m, std::size_t width, std::size_t k, const float* s,
                    std::size_t lds, float* c, std::size_t ldc, RankUpdateInto into) noexcept
{
    if (k > 0) rankUpdateDispatch(RankUpdatePlan(rows, m, width), k, s, lds, c, ldc, into);
}

}  // namespace tavrin::blas
