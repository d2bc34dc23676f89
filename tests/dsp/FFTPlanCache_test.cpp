#include "dsp/FFTPlanCache.h"
#include "support/FFTPlanProbe.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tavrin::test {
namespace {

struct PlanningCase {
    const char* name;
    bool wisdom;    // the wisdom holds the length (measured earlier in the process or loaded)
    bool deferred;  // an upgrader is attached
    FFTUse use;
    bool measured;  // what the plans handed out are
    bool queued;    // whether the length waits for the upgrader
};

class Planning : public ::testing::TestWithParam<PlanningCase> {};

// From a process that measured nothing and queued nothing.
void startAfresh()
{
    forgetWisdom();
    drainUpgradeQueue();
}

// The plans for `length` handed out while an upgrader is attached: estimated, and queued.
std::shared_ptr<const RealFFTPlan> plannedForAnUpgrader(int length)
{
    const DeferredMeasuring deferred;
    return FFTPlanCache::get(length);
}

TEST_P(Planning, ALengthIsPlannedTheQuickestWayItsUseAllows)
{
    const PlanningCase& c = GetParam();
    constexpr int length = 512;
    startAfresh();
    if (c.wisdom) (void) FFTPlanCache::get(length);  // measured now, then dropped
    ASSERT_FALSE(FFTPlanCache::planned(length));
    ASSERT_EQ(wisdomKnows(length), c.wisdom);

    std::shared_ptr<const RealFFTPlan> plans;
    {
        std::optional<DeferredMeasuring> deferred;
        if (c.deferred) deferred.emplace();
        plans = FFTPlanCache::get(length, c.use);
    }
    EXPECT_EQ(plans->measured(), c.measured);
    EXPECT_EQ(FFTPlanCache::measured(length), c.measured);
    EXPECT_EQ(FFTPlanCache::queued(), c.queued);
    // Estimated plans leave no measured wisdom behind: nothing was measured.
    EXPECT_EQ(wisdomKnows(length), c.measured);
    EXPECT_NE(plans->forward(), nullptr);
    EXPECT_NE(plans->inverse(), nullptr);
    plans.reset();
    drainUpgradeQueue();
}

INSTANTIATE_TEST_SUITE_P(
    FFTPlanCache, Planning,
    ::testing::Values(PlanningCase{"steadyMeasuredAtOnceWithoutUpgrader", false, false, FFTUse::steady, true, false},
                      PlanningCase{"steadyEstimatedAndQueuedForTheUpgrader", false, true, FFTUse::steady, false, true},
                      PlanningCase{"steadyFromWisdomNeedsNoUpgrade", true, true, FFTUse::steady, true, false},
                      PlanningCase{"occasionalEstimated", false, false, FFTUse::occasional, false, false},
                      PlanningCase{"occasionalEstimatedWithUpgrader", false, true, FFTUse::occasional, false, false},
                      PlanningCase{"occasionalFromWisdom", true, false, FFTUse::occasional, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FFTPlanCache, AQueuedLengthIsMeasuredOnceAndHandedToEveryHolder)
{
    constexpr int length = 1024;
    startAfresh();
    const auto held = plannedForAnUpgrader(length);
    ASSERT_FALSE(held->measured());
    const fftwf_plan estimated = held->forward();

    const DeferredMeasuring deferred;
    EXPECT_TRUE(FFTPlanCache::measureQueued());
    EXPECT_TRUE(held->measured());
    EXPECT_NE(held->forward(), estimated);
    EXPECT_FALSE(FFTPlanCache::queued());
    EXPECT_TRUE(wisdomKnows(length));
    // Asked for again, the length is neither planned nor queued anew.
    EXPECT_EQ(FFTPlanCache::get(length).get(), held.get());
    EXPECT_FALSE(FFTPlanCache::queued());
    EXPECT_FALSE(FFTPlanCache::measureQueued());
}

TEST(FFTPlanCache, PlansDroppedBeforeTheirTurnAreNotMeasured)
{
    constexpr int length = 2048;
    startAfresh();
    (void) plannedForAnUpgrader(length);
    EXPECT_TRUE(FFTPlanCache::queued());
    EXPECT_FALSE(FFTPlanCache::measureQueued());
    EXPECT_FALSE(FFTPlanCache::queued());
    EXPECT_FALSE(wisdomKnows(length));
}

TEST(FFTPlanCache, WithNoUpgraderLeftAnEstimatedSteadyLengthIsMeasuredWhenAskedForAgain)
{
    constexpr int length = 256;
    startAfresh();
    const auto held = plannedForAnUpgrader(length);
    ASSERT_FALSE(held->measured());
    EXPECT_EQ(FFTPlanCache::get(length).get(), held.get());
    EXPECT_TRUE(held->measured());
    drainUpgradeQueue();
}

}  // namespace
}  // namespace tavrin::test
