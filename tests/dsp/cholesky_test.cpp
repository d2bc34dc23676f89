// Cholesky factorisation and solve against hand-worked cases and a double-precision reference.

#include "dsp/cholesky.h"
#include "dsp/Blend.h"
#include "dsp/mtrix.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tavrin {
namespace {

TEST(Cholesky, FactorsTheLowerTriangleAndLeavesTheUpperAlone)
{
    // A = [[4, 2], [2, 5]] row-major: L(0,0) = √4 = 2, L(1,0) = 2/2 = 1, L(1,1) = √(5 − 1·1) = 2,
    // written over the lower triangle only; a[1] is the upper element and keeps its 2.
    float a[4] = {4, 2, 2, 5};
    EXPECT_EQ(cholesky_notemplate({a, {2, 2}}), CholeskyStatus::ok);
    EXPECT_FLOAT_EQ(a[0], 2.0f);
    EXPECT_FLOAT_EQ(a[2], 1.0f);
    EXPECT_FLOAT_EQ(a[3], 2.0f);
    EXPECT_EQ(a[1], 2.0f);

    // Forward with L: y = (8/2, (9 − 1·4)/2) = (4, 2.5); back with Lᵀ: x1 = 2.5/2 = 1.25, x0 = (4
    // − 1·1.25)/2 = 1.375. Check: 4·1.375 + 2·1.25 = 8 and 2·1.375 + 5·1.25 = 9.
    float b[2] = {8, 9};
    elim_notemplate_vec({a, {2, 2}}, {b, {2, 1}});
    EXPECT_FLOAT_EQ(b[0], 1.375f);
    EXPECT_FLOAT_EQ(b[1], 1.25f);
}

TEST(Cholesky, SolvesEachRightHandSideColumnIndependently)
{
    // 1×1 system: the factor is √9 = 3, and each of the two right-hand columns is divided by 3
    // twice, giving b/9.
    float a[1] = {9};
    EXPECT_EQ(cholesky_notemplate({a, {1, 1}}), CholeskyStatus::ok);
    EXPECT_FLOAT_EQ(a[0], 3.0f);
    float b[2] = {6, 3};
    elim_notemplate_vec({a, {1, 1}}, {b, {1, 2}});
    EXPECT_FLOAT_EQ(b[0], 6.0f / 9.0f);
    EXPECT_FLOAT_EQ(b[1], 3.0f / 9.0f);
}

TEST(Cholesky, AnEmptySystemDoesNothing)
{
    // Zero order with null data: factoring succeeds and solving three columns of zero rows must
    // not read either pointer.
    EXPECT_EQ(cholesky_notemplate({nullptr, {0, 0}}), CholeskyStatus::ok);
    elim_notemplate_vec({nullptr, {0, 0}}, {nullptr, {0, 3}});
}

TEST(Cholesky, SolvesRandomPositiveDefiniteSystemsUpTo36Unknowns)
{
    const unsigned seed = 20261214;
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    for (std::size_t order : {1u, 2u, 5u, 16u, 25u, 36u}) {
        const std::size_t columns = 3;
        // A = G·Gᵀ + order·I is well conditioned; X is known, B = A·X.
        std::vector<double> g(order * order), aRef(order * order), x(order * columns), bRef(order * columns, 0.0);
        for (auto& v : g) v = normal(rng);
        for (auto& v : x) v = normal(rng);
        for (std::size_t i = 0; i < order; ++i)
            for (std::size_t j = 0; j < order; ++j) {
                double s = i == j ? static_cast<double>(order) : 0.0;
                for (std::size_t k = 0; k < order; ++k) s += g[i * order + k] * g[j * order + k];
                aRef[i * order + j] = s;
            }
        // B is built from a known X in double, so the float solve is judged against an answer that
        // float rounding of A and B hardly shifts.
        for (std::size_t i = 0; i < order; ++i)
            for (std::size_t c = 0; c < columns; ++c)
                for (std::size_t k = 0; k < order; ++k) bRef[i * columns + c] += aRef[i * order + k] * x[k * columns + c];

        mtrix<float, 2> a(order, order), b(order, columns);
        for (std::size_t i = 0; i < aRef.size(); ++i) a.storage[i] = static_cast<float>(aRef[i]);
        for (std::size_t i = 0; i < bRef.size(); ++i) b.storage[i] = static_cast<float>(bRef[i]);

        CholeskyStatus status{};
        // Factor and solve both run under EXPECT_NO_ALLOCATION, so they work in the views they are
        // given.
        EXPECT_NO_ALLOCATION(status = cholesky_notemplate(a.view));
        ASSERT_EQ(status, CholeskyStatus::ok) << "seed " << seed << " order " << order;
        EXPECT_NO_ALLOCATION(elim_notemplate_vec(a.view, b.view));
        double error = 0.0, norm = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            error += std::pow(b.storage[i] - x[i], 2);
            norm += x[i] * x[i];
        }
        // Relative RMS error of the whole solution block, all three columns together.
        EXPECT_LT(std::sqrt(error / norm), 1e-4) << "seed " << seed << " order " << order;
    }
}

// One system to test: its number of unknowns and of right-hand columns.
struct SystemShape {
    std::size_t order;
    std::size_t columns;  // right-hand sides
};

// Rows are factored and substituted two at a time in registers of eight floats, with rows of up
// to 40 floats in one pass: odd orders leave a single last row, and orders and widths around
// those sizes end in partial registers. The factor's row stride is wider than the system, and
// everything right of the diagonal must come back as it was.
TEST(Cholesky, FactorsAndSolvesEveryShapeWithoutTouchingTheUpperTriangle)
{
    const unsigned seed = 1215;
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    const SystemShape shapes[] = {{3, 1},  {7, 5},   {8, 9},   {9, 36},  {15, 25}, {17, 37},
                                  {33, 3}, {36, 83}, {40, 40}, {41, 45}, {64, 2},  {maxCholeskyOrder, 36}};
    // Sentinel in the upper triangle and in the three padding floats at the end of each row; any
    // write there changes it.
    const float untouched = -12345.0f;
    for (const auto& shape : shapes) {
        // stride = n + 3, so each factor row carries three floats past the system.
        const std::size_t n = shape.order, stride = n + 3, columns = shape.columns;
        std::vector<double> g(n * n), aRef(n * n), x(n * columns), bRef(n * columns, 0.0);
        for (auto& v : g) v = normal(rng);
        for (auto& v : x) v = normal(rng);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double s = i == j ? static_cast<double>(n) : 0.0;
                for (std::size_t k = 0; k < n; ++k) s += g[i * n + k] * g[j * n + k];
                aRef[i * n + j] = s;
            }
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < columns; ++c)
                for (std::size_t k = 0; k < n; ++k) bRef[i * columns + c] += aRef[i * n + k] * x[k * columns + c];

        // Only the lower triangle and diagonal get A's values; everything right of the diagonal,
        // padding included, keeps the sentinel.
        std::vector<float> a(n * stride, untouched), b(bRef.begin(), bRef.end());
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j <= i; ++j) a[i * stride + j] = static_cast<float>(aRef[i * n + j]);
        const mtrixref<float, 2> factor{a.data(), {n, stride}};
        ASSERT_EQ(cholesky_notemplate(factor), CholeskyStatus::ok) << "seed " << seed << " order " << n;

        double worst = 0.0;  // |L·Lᵀ - A| relative to the diagonal
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j <= i; ++j) {
                double s = 0.0;
                // (L·Lᵀ)(i, j) = Σ L(i,k)·L(j,k) stops at k = j, since L(j, k) is zero above the
                // diagonal and those cells hold the sentinel.
                for (std::size_t k = 0; k <= j; ++k) s += double(a[i * stride + k]) * a[j * stride + k];
                // Scaled by A(i, i), which is at least n, so the bound is relative to the system's
                // size.
                worst = std::max(worst, std::fabs(s - aRef[i * n + j]) / aRef[i * n + i]);
            }
        EXPECT_LT(worst, 1e-5) << "seed " << seed << " order " << n;
        std::size_t changed = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < stride; ++j) changed += a[i * stride + j] != untouched ? 1 : 0;
        EXPECT_EQ(changed, 0u) << "order " << n;

        // The solve reads the same strided factor; B itself is packed with exactly columns floats
        // per row.
        elim_notemplate_vec(factor, {b.data(), {n, columns}});
        double error = 0.0, norm = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            error += std::pow(b[i] - x[i], 2);
            norm += x[i] * x[i];
        }
        EXPECT_LT(std::sqrt(error / norm), 1e-4) << "seed " << seed << " order " << n << " columns " << columns;
    }
}

struct BadPivot {
    const char* what;
    float second;  // the (1,1) element of [[1, 1], [1, second]]; the pivot is second - 1
    CholeskyStatus expected;
};

TEST(Cholesky, ReportsPivotsThatCannotBeFactored)
{
    // The smallest positive subnormal float.
    const float tiny = std::numeric_limits<float>::denorm_min();
    const BadPivot cases[] = {
        {"zero pivot", 1.0f, CholeskyStatus::zeroPivot},
        {"subnormal pivot", 1.0f + tiny, CholeskyStatus::zeroPivot},
        {"negative pivot", 0.5f, CholeskyStatus::negativePivot},
        {"NaN input", std::nanf(""), CholeskyStatus::nonFinite},
        {"infinite input", std::numeric_limits<float>::infinity(), CholeskyStatus::nonFinite},
    };
    for (const auto& c : cases) {
        // Row-major [[1, 0], [1, second]]: the 0 sits in the unread upper triangle, and the second
        // pivot is second − 1·1, so 0.5 gives −0.5 and 1 gives 0.
        float a[4] = {1, 0, 1, c.second};
        EXPECT_EQ(cholesky_notemplate({a, {2, 2}}), c.expected) << c.what;
    }
    // The very first pivot is zero, before any elimination.
    float zero[4] = {0, 0, 1, 1};
    EXPECT_EQ(cholesky_notemplate({zero, {2, 2}}), CholeskyStatus::zeroPivot);
    EXPECT_EQ(zero[0], 0.0f) << "a vanishing pivot gives an exact zero on the diagonal";
}

// One case of an identity matrix with two diagonal elements replaced.
struct LaterPivots {
    const char* what;
    std::size_t first, second;  // rows of the identity whose diagonal is replaced
    float firstValue, secondValue;
    CholeskyStatus expected;
};

// Deeper in a larger system, on either row of a pair: the first failing pivot is the one reported.
TEST(Cholesky, ReportsTheFirstFailingPivotOfALargerSystem)
{
    // With pairs starting at row 0, rows 4 and 6 open a pair, 5 and 9 close one, and in 11 rows
    // row 10 is the single last row; listing the same row twice sets it once.
    const LaterPivots cases[] = {
        {"negative, then zero", 4, 9, -1.0f, 0.0f, CholeskyStatus::negativePivot},
        {"zero, then negative", 5, 6, 0.0f, -1.0f, CholeskyStatus::zeroPivot},
        {"NaN on the last row", 10, 10, std::nanf(""), std::nanf(""), CholeskyStatus::nonFinite},
    };
    for (const auto& c : cases) {
        mtrix<float, 2> a(11, 11);
        // Off-diagonals stay zero, so each pivot equals its own diagonal value and nothing carries
        // from one row to the next.
        for (std::size_t i = 0; i < 11; ++i) a(i, i) = 1.0f;
        a(c.first, c.first) = c.firstValue;
        a(c.second, c.second) = c.secondValue;
        EXPECT_EQ(cholesky_notemplate(a.view), c.expected) << c.what;
        // Row 3 comes before every failing row, so its factor √1 = 1 has been written.
        EXPECT_EQ(a(3, 3), 1.0f) << c.what << ": rows before the failure are factored as usual";
    }
}

// A = G·Gᵀ + n·I in float, row-major, and random right-hand sides.
struct RandomSystem {
    RandomSystem(std::size_t n, std::size_t columns, std::mt19937& rng) : a(n * n), b(n * columns)
    {
        std::normal_distribution<float> normal;
        std::vector<float> g(n * n);
        for (auto& v : g) v = normal(rng);
        for (auto& v : b) v = normal(rng);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double s = i == j ? static_cast<double>(n) : 0.0;
                for (std::size_t k = 0; k < n; ++k) s += double(g[i * n + k]) * g[j * n + k];
                a[i * n + j] = static_cast<float>(s);
            }
    }
    // a is the full n×n matrix, b the n×columns right-hand sides.
    std::vector<float> a, b;
};

// The band writes its matrix straight into the factor's rows and solves there: the factor and
// the solution must be those of the two functions working through the lower triangle, to the bit.
TEST(Cholesky, AFactorWrittenInPlaceGivesTheBitsOfTheLowerTriangleFunctions)
{
    const unsigned seed = 1216;
    std::mt19937 rng(seed);
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 16u, 17u, 25u, 36u, 64u})
        for (std::size_t columns : {1u, 3u, 9u, 16u, 20u, 32u, 36u, 37u}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " order " << n << " columns " << columns);
            RandomSystem system(n, columns, rng);
            // Separate copies: lower and x go through the functions, y through CholeskyFactor.
            std::vector<float> lower = system.a, x = system.b, y = system.b;
            ASSERT_EQ(cholesky_notemplate({lower.data(), {n, n}}), CholeskyStatus::ok);
            elim_notemplate_vec({lower.data(), {n, n}}, {x.data(), {n, columns}});

            CholeskyFactor factor(n);
            ASSERT_EQ(factor.order(), n);
            for (std::size_t j = 0; j < n; ++j)
                std::copy_n(system.a.begin() + static_cast<std::ptrdiff_t>(j * n + j), n - j, factor.upperRow(j) + j);
            ASSERT_EQ(factor.factor(), CholeskyStatus::ok);
            factor.solve({y.data(), {n, columns}});
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j <= i; ++j) ASSERT_EQ(factor.upperRow(j)[i], lower[i * n + j]) << i << ", " << j;
            for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], x[i]) << "row " << i / columns;
        }
}

// Each column of the right-hand sides is its own problem: solving them all at once (in the widest
// registers the CPU has, rows grouped by four) must give the bits of solving them a few at a time.
TEST(Cholesky, SolvesAllRightHandSidesAtOnceWithTheBitsOfSolvingThemInSlices)
{
    const unsigned seed = 1217;
    std::mt19937 rng(seed);
    // Slices of 9 columns: 20 becomes 9 + 9 + 2 and 36 becomes four 9s, so widths differ from the
    // all-at-once pass.
    const std::size_t slice = 9;
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 16u, 25u, 36u})
        for (std::size_t columns : {16u, 20u, 32u, 36u}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " order " << n << " columns " << columns);
            RandomSystem system(n, columns, rng);
            std::vector<float> l = system.a, all = system.b;
            ASSERT_EQ(cholesky_notemplate({l.data(), {n, n}}), CholeskyStatus::ok);
            elim_notemplate_vec({l.data(), {n, n}}, {all.data(), {n, columns}});
            for (std::size_t first = 0; first < columns; first += slice) {
                const std::size_t width = std::min(slice, columns - first);
                std::vector<float> part(n * width);
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t c = 0; c < width; ++c) part[i * width + c] = system.b[i * columns + first + c];
                elim_notemplate_vec({l.data(), {n, n}}, {part.data(), {n, width}});
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t c = 0; c < width; ++c)
                        ASSERT_EQ(all[i * columns + first + c], part[i * width + c]) << "row " << i << " column " << first + c;
            }
        }
}

// The array's smoother averages each solution into the one it remembers as the solve stores it:
// the same bits as solving, then blending with saxpbyAndKeep.
TEST(Cholesky, BlendingWhileSolvingGivesTheBitsOfSolvingThenBlending)
{
    const unsigned seed = 1218;
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    for (std::size_t n : {1u, 2u, 3u, 5u, 8u, 9u, 16u, 25u, 36u})
        for (std::size_t columns : {1u, 4u, 9u, 16u, 20u, 25u, 36u}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " order " << n << " columns " << columns);
            RandomSystem system(n, columns, rng);
            CholeskyFactor factor(n);
            for (std::size_t j = 0; j < n; ++j)
                std::copy_n(system.a.begin() + static_cast<std::ptrdiff_t>(j * n + j), n - j, factor.upperRow(j) + j);
            ASSERT_EQ(factor.factor(), CholeskyStatus::ok);
            std::vector<float> remembered(n * columns);
            for (auto& v : remembered) v = normal(rng);
            // Weights for the remembered solution and the fresh one.
            const float keep = 0.8125f, fresh = 0.3f;

            // Reference path: a plain solve, then saxpbyAndKeep over a copy of what is remembered.
            std::vector<float> x = system.b, keptBefore = remembered;
            factor.solve({x.data(), {n, columns}});
            std::vector<float> expected = x;
            blas::saxpbyAndKeep(expected.size(), keep, keptBefore.data(), fresh, expected.data());

            // out starts at −1 so any element the blending solve skips shows as a difference.
            std::vector<float> y = system.b, out(n * columns, -1.0f), kept = remembered;
            // The blending solve still leaves the plain solution in y, and writes the blend both
            // to out and into the remembered values.
            factor.solve({y.data(), {n, columns}}, {out.data(), kept.data(), keep, fresh});
            for (std::size_t i = 0; i < x.size(); ++i) {
                ASSERT_EQ(y[i], x[i]) << "solution, row " << i / columns;
                ASSERT_EQ(out[i], expected[i]) << "blend, row " << i / columns;
                ASSERT_EQ(kept[i], expected[i]) << "kept, row " << i / columns;
            }
        }
}

TEST(Cholesky, AFactorInPlaceRefusesWhatTheFunctionsRefuse)
{
    // An order-0 factor factors as ok and solves zero rows.
    CholeskyFactor empty(0);
    EXPECT_EQ(empty.factor(), CholeskyStatus::ok);
    empty.solve({nullptr, {0, 3}});

    // Construction at maxCholeskyOrder + 1 succeeds; the refusal comes from factor().
    CholeskyFactor tooLarge(maxCholeskyOrder + 1);
    EXPECT_EQ(tooLarge.factor(), CholeskyStatus::tooLarge);

    // Upper triangle of [[1, 1], [1, 0.5]]: the second pivot is 0.5 − 1 = −0.5, the same case as
    // the functions' negative pivot.
    CholeskyFactor negative(2);
    negative.upperRow(0)[0] = 1.0f;
    negative.upperRow(0)[1] = 1.0f;
    negative.upperRow(1)[1] = 0.5f;
    EXPECT_EQ(negative.factor(), CholeskyStatus::negativePivot);

    float b[4] = {1, 2, 3, 4};
    // The whole block, the factor's construction included, runs under EXPECT_NO_ALLOCATION.
    EXPECT_NO_ALLOCATION({
        CholeskyFactor f(2);
        f.upperRow(0)[0] = 4.0f;
        f.upperRow(0)[1] = 2.0f;
        f.upperRow(1)[1] = 5.0f;
        if (f.factor() == CholeskyStatus::ok) f.solve({b, {2, 2}});
    });
    // A = [[4, 2], [2, 5]], B = [[1, 2], [3, 4]]: X = A⁻¹ B.
    EXPECT_FLOAT_EQ(b[0], -0.0625f);
    // A⁻¹ = [[5, −2], [−2, 4]]/16, so the column (2, 4) gives (10 − 8)/16 = 0.125 and (−4 + 16)/16
    // = 0.75.
    EXPECT_FLOAT_EQ(b[1], 0.125f);
    EXPECT_FLOAT_EQ(b[2], 0.625f);
    EXPECT_FLOAT_EQ(b[3], 0.75f);
}

TEST(Cholesky, RefusesSystemsLargerThanItsStackScratch)
{
    mtrix<float, 2> a(maxCholeskyOrder + 1, maxCholeskyOrder + 1);
    a(0, 0) = 4.0f;
    EXPECT_EQ(cholesky_notemplate(a.view), CholeskyStatus::tooLarge);
    // A refused system is left untouched.
    EXPECT_EQ(a(0, 0), 4.0f);
}

}  // namespace
}  // namespace tavrin
