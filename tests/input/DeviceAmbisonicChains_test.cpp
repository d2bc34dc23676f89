// The device-fed ambisonic chains' set-up: 4 ms device blocks, the oversampling factor and the
// synthesis gain that makes up for it, the tracker's latency offset, and a rate change.

#include "ChainHost.h"

#include "graph/ParPool.h"
#include "input/HardwareInputZuro2.h"
#include "input/HardwareInputZuroPre2.h"

#include <gtest/gtest.h>

namespace tavrin::test {
namespace {

struct DeviceRateCase {
    double fs;
    int deviceBlock;
    int factor;
};

TEST(DeviceAmbisonicChains, AskForFourMillisecondBlocksAndOversampleBelow88kHzAtTheChainGain)
{
    ParPool pool(64, 2);
    for (const DeviceRateCase c : {DeviceRateCase{44100.0, 176, 2}, DeviceRateCase{48000.0, 192, 2},
                                   DeviceRateCase{88200.0, 352, 1}, DeviceRateCase{96000.0, 384, 1}}) {
        HardwareInputZuro2 chain(1, &pool);
        ChainHost host;
        host.wire(chain, false);
        chain.setGain(0.5f);
        host.prepare(c.fs, 512, 0, chain.out.nch);
        EXPECT_EQ(chain.in.n, c.deviceBlock) << c.fs;
        EXPECT_EQ(chain.oversample.factor, c.factor) << c.fs;
        EXPECT_EQ(chain.oversample.out.fs, c.factor * c.fs) << c.fs;
        EXPECT_EQ(chain.oversample.out.fftSize, c.factor * chain.oversample.in.fftSize) << c.fs;
        EXPECT_EQ(chain.synthesis.outputGain.load(), 0.5f * static_cast<float>(c.factor)) << c.fs;
        EXPECT_EQ(chain.getGain(), 0.5f);
        EXPECT_EQ(chain.tracker.latencyOffset, static_cast<double>(static_cast<float>(0.5 * c.deviceBlock / c.fs))) << c.fs;
        EXPECT_EQ(chain.getBufferTracker(), &chain.tracker);
        EXPECT_NE(chain.getZuro(), nullptr);
        host.release();
        EXPECT_FALSE(chain.metadataThread.running());
    }
}

TEST(DeviceAmbisonicChains, ReApplyTheGainWhenTheFactorChanges)
{
    ParPool pool(64, 2);
    HardwareInputZuroPre2 chain(1, &pool);
    ChainHost host;
    host.wire(chain, false);
    chain.setGain(0.25f);
    EXPECT_EQ(chain.tracker.latencyOffset, 0.0052);
    host.prepare(48000.0, 64, 0, chain.out.nch);
    EXPECT_EQ(chain.synthesis.outputGain.load(), 0.5f);
    host.prepare(96000.0, 64, 0, chain.out.nch);
    EXPECT_EQ(chain.oversample.factor, 1);
    EXPECT_EQ(chain.synthesis.outputGain.load(), 0.25f);
    EXPECT_EQ(chain.in.n, 384);
    EXPECT_EQ(chain.tracker.latencyOffset, 0.0052);
    // Every stage was prepared for the new rate: the synthesis runs at the device rate.
    EXPECT_EQ(chain.synthesis.out.fs, 96000.0);
    EXPECT_TRUE(chain.synthesis.out.prepared);
}

TEST(DeviceAmbisonicChains, HaveNoArrayStateBeforePreparation)
{
    ParPool pool(64, 2);
    HardwareInputZuro2 chain(3, &pool);
    EXPECT_EQ(chain.getZuro(), nullptr);
    EXPECT_FALSE(chain.metadataThread.running());
    EXPECT_EQ(chain.out.nch, 16);
}

}  // namespace
}  // namespace tavrin::test
