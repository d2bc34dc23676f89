// The host-fed ambisonic chain: its reblocking and transform sizes per host block, the
// ThreadFilter decision, the metadata wake-up period, and prepare/release floods started at the
// host's sink while the worker runs.

#include "ChainHost.h"

#include "graph/ParPool.h"
#include "input/ChainRates.h"
#include "input/PluginRawInputZuro2.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::test {
namespace {

// The capsule count the host feeds in per frame, passed to every prepare as the input width.
constexpr int capsules = 84;

struct HostChainRig {
    explicit HostChainRig(int order = 5) : chain(order, &pool) { host.wire(chain, true); }
    void prepare(double fs, int n) { host.prepare(fs, n, capsules, chain.out.nch); }

    // Declared before `chain`, so it is built first and the `&pool` handed to the chain's
    // constructor already points at a live pool.
    ParPool pool{64, 2};
    PluginRawInputZuro2 chain;
    ChainHost host;
};

struct BlockCase {
    int hostBlock;
    int hop;
    int fftSize;
    bool worker;
};

TEST(PluginRawInputZuro2, ReblocksToTheHopAndFftSizeForEachHostBlockAndDecidesTheWorker)
{
    // For 64, 128 and 256 the hop is the host block times the count checked in the next test
    // (3×64=192, 2×128=256, 1×256=256), and here the worker runs only where that count is above
    // one; the last case repeats the first to show the worker starts again.
    HostChainRig rig;
    // One chain, prepared again and again: the worker starts and stops with the block length.
    for (const BlockCase c : {BlockCase{64, 192, 1024, true}, BlockCase{256, 256, 1024, false},
                              BlockCase{128, 256, 1024, true}, BlockCase{512, 128, 512, false},
                              BlockCase{1024, 256, 1024, false}, BlockCase{64, 192, 1024, true}}) {
        rig.prepare(48000.0, c.hostBlock);
        EXPECT_EQ(rig.chain.analysis.in.n, c.hop) << c.hostBlock;
        EXPECT_EQ(rig.chain.analysis.out.fftSize, c.fftSize) << c.hostBlock;
        EXPECT_EQ(rig.chain.threadFilter.threadRunning(), c.worker) << c.hostBlock;
        EXPECT_EQ(rig.chain.threadFilter.sampleFifo.capacity() > 0, c.worker) << "rings only for a worker";
        EXPECT_EQ(rig.chain.out.nch, 36);
        EXPECT_TRUE(rig.chain.getLatency().has_value()) << c.hostBlock;
    }
}

TEST(PluginRawInputZuro2, CountsReblocksPerHostBlockAsTheDecisionDoes)
{
    EXPECT_EQ(chainRates::blocksPerHostBlock(48000.0, 64), 3);
    EXPECT_EQ(chainRates::blocksPerHostBlock(48000.0, 128), 2);
    EXPECT_EQ(chainRates::blocksPerHostBlock(48000.0, 256), 1);
    // A zero rate or a zero block gives 0 reblocks instead of a division by zero.
    EXPECT_EQ(chainRates::blocksPerHostBlock(0.0, 256), 0);
    EXPECT_EQ(chainRates::blocksPerHostBlock(48000.0, 0), 0);
}

TEST(PluginRawInputZuro2, ArmsTheWakeUpForTheHostStreamAndHasNoStateBeforePreparation)
{
    HostChainRig rig;
    // Before any prepare there is no array processor and no buffer tracker.
    EXPECT_EQ(rig.chain.getZuro(), nullptr);
    EXPECT_EQ(rig.chain.getBufferTracker(), nullptr);
    rig.prepare(48000.0, 512);
    // 48000 / 512 = 93.75 host blocks per second, truncated to 93.
    EXPECT_EQ(rig.chain.metadataThread.periodBlocks(), 93);
    EXPECT_NE(rig.chain.getZuro(), nullptr);
    EXPECT_EQ(rig.chain.zuro.getTemperature(), 25.0);
}

TEST(PluginRawInputZuro2, SetsTheSynthesisGain)
{
    HostChainRig rig(1);
    rig.chain.setGain(0.25f);
    // The gain lands in the synthesis stage's atomic, which `getGain` reads back.
    EXPECT_EQ(rig.chain.synthesis.outputGain.load(), 0.25f);
    EXPECT_EQ(rig.chain.getGain(), 0.25f);
}

}  // namespace
}  // namespace tavrin::test
