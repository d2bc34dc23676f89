// The ThreadFilter without a worker, and the sizes its preparation gives the rings.

#include "graph/ThreadFilter.h"
#include "graph/connect.h"
#include "graph/RealtimeThread.h"
#include "support/AllocationCounter.h"
#include "support/SpyNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <system_error>

namespace tavrin {
namespace {

// Wires a spy, the filter and a second spy in a line; `bufferSeconds` is set before `connect`, so
// the first preparation already sizes the rings for it. The filter gets a null pool pointer.
struct Chain {
    explicit Chain(float seconds = 0.0f)
    {
        filter.bufferSeconds = seconds;
        connect(up, filter);
        connect(filter, down);
    }
    // Each setter floods from the upstream spy through the filter to the downstream one, and
    // `prepare` then sizes the filter's rings from the values these stored.
    void prepare(double fs, int n, int nch)
    {
        up.setFs(fs, nullptr);
        up.setN(n, nullptr);
        up.setNch(nch, nullptr);
        up.prepare(nullptr);
    }
    test::SpyNode up, down;
    ThreadFilter filter{nullptr};
};

TEST(ThreadFilter, WithoutAWorkerPassesEachBlockThroughOnTheCallingThread)
{
    Chain c;
    c.prepare(48000.0, 4, 2);
    float samples[8] = {};

    // No `startThread` was called, so the block goes downstream synchronously, inside this call,
    // as the very view that was pushed.
    EXPECT_NO_ALLOCATION(c.up.audio({samples, {4, 2}}, nullptr));
    ASSERT_EQ(c.down.count("audio"), 1u);
    EXPECT_EQ(c.down.lastBlock.data, samples) << "the same view, not a copy";

    c.down.audio({samples, {4, 2}}, nullptr);  // from the output side: ignored
    EXPECT_EQ(c.up.count("audio"), 1u) << "only the push it made itself";
}

struct RingCase {
    const char* name;
    float seconds;
    double fs;
    int n, nch;
    std::size_t samples, lengths;
};

TEST(ThreadFilter, PrepareSizesTheRingsForTheBufferOrForAFewHandOffBlocks)
{
    // Ring sizes follow from the numbers: 0.25 s at 48000 Hz is 12000 frames, which is 125 blocks
    // of 96. With no buffer the hand-off keeps a quarter second, rounded up to whole blocks:
    // 12000/64 = 187.5 gives 188, and 12000/128 = 93.75 gives 94. At 1000 Hz a quarter second is
    // 250 frames, less than one block of 512, so the floor of 4 blocks applies. In every row the
    // length ring holds ten entries per block.
    const RingCase cases[] = {
        {"a quarter second of 84 channels", 0.25f, 48000.0, 96, 84, 96u * 84u * 125u, 1250u},
        {"no buffer keeps a quarter second for the hand-off", 0.0f, 48000.0, 64, 84, 64u * 84u * 188u, 1880u},
        {"no buffer keeps at least 4 blocks", 0.0f, 1000.0, 512, 2, 512u * 2u * 4u, 40u},
        {"less than a block falls back too", 0.001f, 48000.0, 128, 2, 128u * 2u * 94u, 940u},
        {"unknown block length leaves them empty", 0.25f, 48000.0, 0, 2, 0u, 0u},
        {"a buffer of no number keeps the hand-off", std::numeric_limits<float>::quiet_NaN(), 48000.0, 64, 84, 64u * 84u * 188u, 1880u},
        {"an endless buffer keeps the hand-off", std::numeric_limits<float>::infinity(), 48000.0, 64, 84, 64u * 84u * 188u, 1880u},
        {"a negative buffer keeps the hand-off", -1.0f, 48000.0, 64, 84, 64u * 84u * 188u, 1880u},
        {"an infinite rate leaves them empty", 0.25f, HUGE_VAL, 64, 84, 0u, 0u},
        {"a rate of no number leaves them empty", 0.25f, std::nan(""), 64, 84, 0u, 0u},
    };
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.name);
        // A fresh chain for each case, so no ring size carries over from the previous row.
        Chain c(rc.seconds);
        c.prepare(rc.fs, rc.n, rc.nch);
        EXPECT_EQ(c.filter.sampleFifo.capacity(), rc.samples);
        EXPECT_EQ(c.filter.lengthFifo.capacity(), rc.lengths);
        // Even when the rings stay empty, the preparation still reaches the downstream node.
        EXPECT_TRUE(c.down.prepared) << "the flood continues";
    }
}

TEST(ThreadFilter, AWorkerThatCannotBeCreatedLeavesTheFilterTransparent)
{
    Chain c;
    c.prepare(48000.0, 2, 1);
    // Makes the next thread start fail, so `startThread` throws. The failure is switched off again
    // before anything else starts a thread.
    testing::failThreadStartsAfter(0);
    EXPECT_THROW(c.filter.startThread(), std::system_error);
    testing::stopFailingThreadStarts();
    EXPECT_FALSE(c.filter.threadRunning());

    // The failed start leaves no worker, so blocks pass through synchronously, as in the first
    // test.
    float samples[2] = {};
    c.up.audio({samples, {2, 1}}, nullptr);
    EXPECT_EQ(c.down.lastBlock.data, samples);
}

}  // namespace
}  // namespace tavrin
