// BlockRequests ends pull requests from either side and lets everything else through.

#include "graph/BlockRequests.h"
#include "graph/connect.h"
#include "support/SpyNode.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(BlockRequests, APullRequestGoesNoFurtherFromEitherSide)
{
    test::SpyNode up, down;
    BlockRequests stopper;
    connect(up, stopper);
    connect(stopper, down);

    // Each request is counted only by the spy that sent it; had one passed the stopper, the spy on
    // the far side would count a second.
    down.requestAudio(0.01, nullptr);
    up.requestAudio(0.02, nullptr);

    EXPECT_EQ(up.count("requestAudio"), 1u) << "only the request it started itself";
    EXPECT_EQ(down.count("requestAudio"), 1u);
}

TEST(BlockRequests, BlocksParametersAndPreparationStillPass)
{
    test::SpyNode up, down;
    BlockRequests stopper;
    connect(up, stopper);
    connect(stopper, down);

    // Channel count, an audio block and preparation sent from upstream all reach the downstream
    // spy, the block by its pointer.
    up.setNch(6, nullptr);
    float samples[6] = {};
    up.audio({samples, {1, 6}}, nullptr);
    up.prepare(nullptr);

    EXPECT_EQ(down.nch, 6);
    ASSERT_EQ(down.count("audio"), 1u);
    EXPECT_EQ(down.lastBlock.data, samples);
    EXPECT_TRUE(down.prepared);
}

}  // namespace
}  // namespace tavrin
