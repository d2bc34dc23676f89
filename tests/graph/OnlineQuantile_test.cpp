/*
 * Checks OnlineQuantile, a sliding-window quantile estimator, against hand-worked values and
 * against BruteForce, a queue-based reference that follows the same window rule and recomputes
 * each quantile by sorting. While the window is filling, every second addition drops the oldest
 * value, so k additions hold (k + 1) / 2 values; once the window is full, each addition drops the
 * oldest. A quantile for p sits at position h = p·n − 0.5 among the sorted values and is
 * interpolated linearly, with linear extrapolation beyond the lowest and highest values. Held
 * values are addressed by arrival index, from removed() up to added().
 */
#include "graph/OnlineQuantile.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

using tavrin::OnlineQuantile;

namespace {

// With 128 values these probabilities fall at positions 63.5, 125.5 and 126.5, so they land
// exactly halfway between two ranks.
constexpr double half = 0.5, top63 = 0.984375, top127 = 0.9921875;

// The buffer tracker's configuration.
struct TrackerEstimator : OnlineQuantile<double> {
    TrackerEstimator()
    {
        setProbabilities({half, top63, top127});
        setWindow(128);
    }
};

// Independent reference: the window kept as a queue under the same window rule, sorted from
// scratch, and the quantile interpolated between order statistics placed at j + 0.5.
class BruteForce {
public:
    explicit BruteForce(std::size_t window) : capacity(window) {}

    void add(double v)
    {
        // `additions` counts the values added before this one, so every odd-numbered addition
        // pops: 1 addition holds 1 value, 2 hold 1, 3 hold 2, 4 hold 2 and 5 hold 3.
        if (values.size() == capacity || additions % 2 == 1) values.pop_front();
        values.push_back(v);
        ++additions;
    }

    [[nodiscard]] double quantile(double p) const
    {
        std::vector<double> x(values.begin(), values.end());
        std::sort(x.begin(), x.end());
        const auto n = static_cast<double>(x.size());
        // With one value there is no pair to interpolate between, so every p returns that value.
        if (x.size() == 1) return x[0];
        const double h = p * n - 0.5;  // position of the quantile
        // Clamping j to [0, n − 2] keeps j + 1 in range, and for h outside that span the same
        // formula extrapolates; for example, with {2, 3} and p = 0, h = −0.5 gives 2 + 1·(−0.5) =
        // 1.5.
        const auto j = static_cast<std::size_t>(std::clamp(std::floor(h), 0.0, n - 2.0));
        return x[j] + (x[j + 1] - x[j]) * (h - static_cast<double>(j));
    }

    [[nodiscard]] std::size_t size() const { return values.size(); }
    [[nodiscard]] const std::deque<double>& window() const { return values; }

private:
    std::size_t capacity;
    std::size_t additions = 0;
    std::deque<double> values;
};

void expectSameWindow(const OnlineQuantile<double>& q, const BruteForce& reference)
{
    // Both windows must hold the same count, and arrival indexes removed() … added() − 1 must map
    // in order onto the reference queue.
    ASSERT_EQ(q.added() - q.removed(), reference.size());
    ASSERT_EQ(q.size(), reference.size());
    std::size_t k = q.removed();
    for (double v : reference.window()) ASSERT_EQ(q.windowValue(k++), v);
}

}  // namespace

TEST(OnlineQuantile, AnEmptyEstimatorYieldsNaN)
{
    TrackerEstimator q;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(q.quantile(i)));
    OnlineQuantile<double> fresh;
    EXPECT_TRUE(std::isnan(fresh.quantile(0)));
}

TEST(OnlineQuantile, SmallWindowsInterpolateBetweenOrderStatistics)
{
    struct Case {
        std::vector<double> added;  // additions in order (the window rule applies)
        double q50, q63, q127;
    };
    // One value; then a < b (held after 3 additions: the rule drops the first); then three
    // values (5 additions hold 3).
    const Case cases[] = {
        {{7.0}, 7.0, 7.0, 7.0},
        {{99.0, 2.0, 6.0}, 4.0, 2.0 + 1.46875 * 4.0, 2.0 + 1.484375 * 4.0},
        {{99.0, 98.0, 1.0, 3.0, 2.0}, 2.0, 3.0 + 0.453125, 3.0 + 0.4765625},
    };
    for (const Case& c : cases) {
        TrackerEstimator q;
        for (double v : c.added) q.add(v);
        SCOPED_TRACE(c.added.size());
        EXPECT_DOUBLE_EQ(q.quantile(0), c.q50);
        EXPECT_DOUBLE_EQ(q.quantile(1), c.q63);
        EXPECT_DOUBLE_EQ(q.quantile(2), c.q127);
    }
}

TEST(OnlineQuantile, AFullWindowOfOneToOneHundredTwentyEightGivesTheMidpointsOfTheTopRanks)
{
    std::vector<double> values(255);
    // 255 additions fill a 128-value window with the newest 128 values, and shuffling them shows
    // that arrival order does not affect the result.
    std::iota(values.begin(), values.end(), -126.0);  // the last 128 are 1 ... 128
    std::mt19937 random(7);
    std::shuffle(values.end() - 128, values.end(), random);
    TrackerEstimator q;
    for (double v : values) q.add(v);
    ASSERT_EQ(q.size(), 128u);
    // Sorted 1 … 128 has x[63] = 64, so h = 63.5 gives 64.5; likewise 125.5 gives 126.5 and 126.5
    // gives 127.5.
    EXPECT_DOUBLE_EQ(q.quantile(0), 64.5);
    EXPECT_DOUBLE_EQ(q.quantile(1), 126.5);
    EXPECT_DOUBLE_EQ(q.quantile(2), 127.5);
}

TEST(OnlineQuantile, TheWindowFillsAfter255AdditionsAndThenDropsValuesInArrivalOrder)
{
    TrackerEstimator q;
    for (int k = 0; k < 254; ++k) q.add(k);
    // 254 additions hold 254 / 2 = 127 values, and the 255th addition fills the window.
    EXPECT_EQ(q.size(), 127u);
    q.add(254);
    EXPECT_EQ(q.size(), 128u);
    q.add(255);
    EXPECT_EQ(q.size(), 128u);
    EXPECT_EQ(q.added(), 256u);
    // After 256 additions, the first 128 arrivals have left, so arrival index k now holds the
    // value k.
    EXPECT_EQ(q.removed(), 128u);
    // The window is 128 ... 255 in arrival order: the first 128 left first.
    for (std::size_t k = q.removed(); k < q.added(); ++k) EXPECT_EQ(q.windowValue(k), double(k));
    EXPECT_EQ(q.sorted()[0], 128.0);
}

TEST(OnlineQuantile, EqualsABruteForceReferenceAfterEveryAddition)
{
    struct Stream {
        const char* name;
        int distinctValues;  // 0: continuous values; else values drawn from this many levels
    };
    // Streams with few levels produce many ties, which is where an incremental order can drift
    // from a full sort.
    const Stream streams[] = {{"continuous", 0}, {"many equal values", 4}, {"all equal", 1}};
    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    std::mt19937 random(seed);
    for (const Stream& stream : streams) {
        SCOPED_TRACE(stream.name);
        // Window 1 holds only the newest value, so every quantile, including the extrapolated p =
        // 0 and p = 1, must equal it.
        for (std::size_t window : {1u, 2u, 5u, 128u}) {
            SCOPED_TRACE(window);
            OnlineQuantile<double> q;
            q.setProbabilities({0.0, 0.1, half, 0.9, top63, top127, 1.0});
            q.setWindow(window);
            BruteForce reference(window);
            std::uniform_real_distribution<double> continuous(-1.0, 1.0);
            // The max keeps the range valid when distinctValues is 0; in that case the continuous
            // branch is used instead.
            std::uniform_int_distribution<int> level(0, std::max(stream.distinctValues - 1, 0));
            for (int k = 0; k < 1500; ++k) {
                const double v = stream.distinctValues == 0 ? continuous(random) : 0.25 * level(random);
                q.add(v);
                reference.add(v);
                // The window contents are checked after every addition, not just at the end, so
                // that a mismatch shows the exact step where it first appeared.
                expectSameWindow(q, reference);
                for (std::size_t i = 0; i < q.probabilityCount(); ++i)
                    ASSERT_NEAR(q.quantile(i), reference.quantile(q.probability(i)), 1e-12)
                        << "after addition " << k << ", p = " << q.probability(i);
            }
        }
    }
}

TEST(OnlineQuantile, ErasingOneOfSeveralEqualValuesKeepsTheQuantilesOfTheRest)
{
    OnlineQuantile<double> q;
    q.setProbabilities({0.0, half, 1.0});
    q.setWindow(8);
    // The additions go {3}, {1}, {1, 3}, {3, 2}, {3, 2, 3}.
    for (double v : {3.0, 1.0, 3.0, 2.0, 3.0}) q.add(v);  // the rule holds 3, 2, 3
    ASSERT_EQ(q.size(), 3u);
    // erase_ removes only one of the equal values.
    q.erase_(3.0);  // {2, 3}
    ASSERT_EQ(q.size(), 2u);
    // With {2, 3}, p = 0.5 gives h = 0.5, so the quantile is 2.5; p = 1 gives h = 1.5, so 2 + 1.5
    // = 3.5.
    EXPECT_DOUBLE_EQ(q.quantile(1), 2.5);
    EXPECT_DOUBLE_EQ(q.quantile(0), 1.5);  // extrapolated below the lowest
    EXPECT_DOUBLE_EQ(q.quantile(2), 3.5);  // extrapolated above the highest
    q.erase_(4.0);  // not held: nothing changes
    EXPECT_EQ(q.size(), 2u);
}

TEST(OnlineQuantile, ChangingTheProbabilitiesRanksThemForTheValuesHeld)
{
    TrackerEstimator q;
    // Of the 255 additions, the newest 128 are 128, 1, 2 … 127, so the window holds each of 1 …
    // 128 once.
    for (int k = 0; k < 255; ++k) q.add(k % 128 + 1);  // the window holds 128 values
    // The new probability is ranked against values that were already held when it was set, not
    // only against later additions.
    q.setProbabilities({0.25});
    BruteForce reference(128);
    for (int k = 0; k < 255; ++k) reference.add(k % 128 + 1);
    EXPECT_DOUBLE_EQ(q.quantile(0), reference.quantile(0.25));
}

TEST(OnlineQuantile, ClearEmptiesTheWindowAndTheRuleStartsAgain)
{
    TrackerEstimator q;
    for (int k = 0; k < 300; ++k) q.add(k);
    // clear also resets the addition count, so the fill rule starts again from the first addition.
    q.clear();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.added(), 0u);
    EXPECT_EQ(q.removed(), 0u);
    EXPECT_TRUE(std::isnan(q.quantile(0)));
    q.add(5.0);
    q.add(6.0);
    EXPECT_EQ(q.size(), 1u);  // the second addition dropped the first, as after construction
    EXPECT_DOUBLE_EQ(q.quantile(2), 6.0);
}

TEST(OnlineQuantile, NaNAndAZeroWindowLeaveTheEstimatorUnchanged)
{
    TrackerEstimator q;
    q.add(1.0);
    q.add(std::nan(""));
    // A NaN is not counted as an addition and does not enter the window.
    EXPECT_EQ(q.added(), 1u);
    EXPECT_DOUBLE_EQ(q.quantile(0), 1.0);
    // Without setWindow the window is zero, so additions are ignored.
    OnlineQuantile<double> noWindow;
    noWindow.add(1.0);
    EXPECT_EQ(noWindow.size(), 0u);
}

TEST(OnlineQuantile, AddingQueryingAndClearingAllocateNothingAfterSetWindow)
{
    TrackerEstimator q;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    double sum = 0.0;
    // Only the loop after setWindow is measured; adding, querying three quantiles and clearing
    // must all run without allocation.
    EXPECT_NO_ALLOCATION({
        for (int k = 0; k < 2000; ++k) {
            q.add(value(random));
            sum += q.quantile(0) + q.quantile(1) + q.quantile(2);
        }
        q.clear();
        q.add(0.5);
    });
    // Summing the results keeps the quantile calls in use.
    EXPECT_GT(sum, 0.0);
}

TEST(OnlineQuantile, SetWindowKeepsTheNewestValuesInTheirArrivalOrder)
{
    OnlineQuantile<double> q;
    q.setWindow(8);
    for (int k = 0; k < 20; ++k) q.add(k);  // holds 12 ... 19
    // Shrinking to 3 keeps the newest values, 17, 18 and 19, under their arrival indexes.
    q.setWindow(3);
    ASSERT_EQ(q.size(), 3u);
    for (std::size_t k = q.removed(); k < q.added(); ++k) EXPECT_EQ(q.windowValue(k), double(k));
    // The window is full, so adding 20 drops 17, leaving 18 as the smallest value.
    q.add(20);
    EXPECT_EQ(q.sorted()[0], 18.0);
}
