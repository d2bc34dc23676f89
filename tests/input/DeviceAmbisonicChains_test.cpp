// The device-fed ambisonic chains' set-up: 4 ms device blocks, the oversampling factor and the
// synthesis gain that makes up for it, the tracker's latency offset, and a rate change.

#include "ChainHost.h"
#include "DeviceFeed.h"

#include "graph/ParPool.h"
#include "input/HardwareInputZuro2.h"
#include "input/HardwareInputZuroPre2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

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

// A rate reaching prepared chains (no re-preparation yet): the stages keep their prepared sizes,
// blocks of the new length and rate run through without touching memory outside them (the
// address sanitizer tree checks), the level compensation stays that of the prepared factor, and
// the next preparation sizes everything for the new rate.
TEST(DeviceAmbisonicChains, ARateReachingAPreparedChainRunsOnThePreparedSizesUntilTheNextPreparation)
{
    ParPool pool(64, 2);
    for (const bool shortBlocks : {false, true}) {
        ManualClock clock;
        clock.set(at(0.0));
        std::unique_ptr<DeviceZuroChain> chain;
        if (shortBlocks)
            chain = std::make_unique<HardwareInputZuroPre2>(1, &pool, clock);
        else
            chain = std::make_unique<HardwareInputZuro2>(1, &pool, clock);
        ChainHost host;
        host.wire(*chain, false);
        const int hostN = shortBlocks ? 64 : 256;
        host.prepare(48000.0, hostN, 0, chain->out.nch);
        const float synthesisGain = chain->synthesis.outputGain.load();
        auto sample = [](std::int64_t f, int c) { return 0.1f * static_cast<float>(std::sin(0.01 * static_cast<double>(f) + c)); };
        // Feeds `seconds` more at `fs`, continuing in time from where the last feed ended.
        double now = 0.0;
        auto feed = [&](double fs, double seconds) {
            DeviceFeed device(*chain, clock, fs, chain->in.n, sample);
            device.blocks = static_cast<std::int64_t>(std::ceil(now * fs / chain->in.n));
            device.hostPeriods = static_cast<std::int64_t>(std::ceil(now * fs / hostN));
            std::vector<float> output;
            device.run(host, fs, hostN, static_cast<int>(seconds * fs / hostN), output);
            now = static_cast<double>(device.hostPeriods + 1) * hostN / fs;
            return output;
        };
        (void)feed(48000.0, 0.3);
        chain->out.setFs(96000.0, nullptr);  // the host's rate changes; no preparation follows yet
        EXPECT_EQ(chain->in.n, 384);
        EXPECT_EQ(chain->oversample.factor, 1);
        EXPECT_EQ(chain->synthesis.outputGain.load(), synthesisGain) << "the prepared factor's compensation";
        (void)feed(96000.0, 0.3);

        // The processor's re-preparation: prepare, then restart the tracking.
        host.prepare(96000.0, hostN, 0, chain->out.nch);
        chain->tracker.resetTimers();
        chain->tracker.resetFifoCounts();
        EXPECT_EQ(chain->synthesis.outputGain.load(), 1.0f);
        EXPECT_EQ(chain->analysis.in.fs, 96000.0);
        const std::vector<float> output = feed(96000.0, 0.5);
        double energy = 0.0;
        for (std::size_t i = output.size() / 2; i < output.size(); ++i) energy += output[i] * output[i];
        EXPECT_GT(energy, 0.0) << "the chain runs again after the preparation";
    }
}

}  // namespace
}  // namespace tavrin::test
