#pragma once
// The symmetric rank-k update of a model built from steering vectors: C += S^T S, with S's k
// rows the vectors (m channels each, padded to `width`, a multiple of 8 floats up to
// rankUpdateMaxWidth) and C's rows below `rows` computed on and right of their diagonal, whole
// 8-float registers at a time. Rows are taken in groups of 4; a group's columns start where the
// fewest registers cover its diagonal through channel m - 1 (rankUpdateFirstColumn), so less
// than a register per row is spent left of the diagonal. The elements left of that start are
// the caller's to mirror from the symmetric ones: every product is commutative, so they hold the
// same bits.
//
// Each element gets its k products added in row order of S, one multiply-add each, the same
// operations as blas::sgemmAtB with alpha = beta = 1 on the same rows: the result does not
// depend on how the update is tiled or batched. CPUs with AVX-512 run up to three row groups per
// pass over the vectors, up to 24 accumulators of 16 lanes (32 vector registers); the others run
// sgemmAtB's clones. No allocation.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin::blas {

inline constexpr std::size_t rankUpdateRowGroup = 4;
inline constexpr std::size_t rankUpdateMaxWidth = 40;
inline constexpr std::size_t rankUpdateMaxGroups = rankUpdateMaxWidth / rankUpdateRowGroup;
inline constexpr std::size_t rankUpdateGroupsPerPass = 3;

// The registers of 8 floats that cover columns `row` .. m - 1 of a row group starting at `row`.
[[nodiscard]] constexpr std::size_t rankUpdateRegisters(std::size_t row, std::size_t m) noexcept
{
    return (m - row + 7) / 8;
}

// The first column computed for the row group starting at `row` (a multiple of 4, below m): at
// most `row`, moved left where its registers would run past the padded `width`.
[[nodiscard]] constexpr std::size_t rankUpdateFirstColumn(std::size_t row, std::size_t m, std::size_t width) noexcept
{
    const std::size_t span = 8 * rankUpdateRegisters(row, m);
    return row + span <= width ? row : width - span;
}

// How an update of `rows` rows of m channels padded to `width` is split into passes over the
// vectors, worked out once for a model that takes many batches (a band's takes one every few
// bins). The passes are those of the AVX-512 tiles; other CPUs use only the sizes.
struct RankUpdatePlan {
    RankUpdatePlan(std::size_t rows, std::size_t m, std::size_t width) noexcept;

    // Up to rankUpdateGroupsPerPass row groups in row order: first row, first column, registers.
    struct Group {
        std::uint8_t row = 0, column = 0, registers = 0;
    };
    struct Pass {
        std::array<Group, rankUpdateGroupsPerPass> groups{};
        std::uint8_t count = 0;
    };
    std::size_t rows, m, width;
    std::array<Pass, rankUpdateMaxGroups> passes{};
    std::size_t passCount = 0;
};

// Whether the update adds to C's elements or starts them from 0 (C's old values then not read;
// the same bits as adding to zeros).
enum class RankUpdateInto { existing, zero };

// C[i][j] += sum_p S[p][i] S[p][j] over p < k, for i < rows (rows <= m <= width) and j over
// the registers from rankUpdateFirstColumn(i / 4 * 4, m, width). S is k x width (row length
// lds, zero from column m on), C rows x width (row length ldc). k = 0 leaves C alone, also with
// RankUpdateInto::zero.
void rankUpdateRows(std::size_t rows, std::size_t m, std::size_t width, std::size_t k, const float* s,
                    std::size_t lds, float* c, std::size_t ldc,
                    RankUpdateInto into = RankUpdateInto::existing) noexcept;
// The same with the plan of rows, m and width made beforehand.
void rankUpdateRows(const RankUpdatePlan& plan, std::size_t k, const float* s, std::size_t lds, float* c,
                    std::size_t ldc, RankUpdateInto into = RankUpdateInto::existing) noexcept;

}  // namespace tavrin::blas
