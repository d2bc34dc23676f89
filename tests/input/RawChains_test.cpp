// The raw chains: host-fed (gain only) and device-fed (tracker, resampler, re-stamped header,
// gain).

#include "ChainHost.h"
#include "ChainSignals.h"
#include "DeviceFeed.h"
#include "support/AllocationCounter.h"

#include "array/StreamHeaderFormat.h"
#include "dsp/Resample.h"
#include "dsp/Resample_4.h"
#include "input/HardwareInputRaw.h"
#include "input/PluginRawInputRaw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace tavrin::test {
namespace {

// Tests two input chains driven through a ChainHost: a host-fed chain that only applies a gain,
// and a device-fed chain that feeds device blocks through a buffer tracker and a resampler,
// re-stamps the header and applies the gain. Each test wires a chain, prepares the host with rate,
// block size and channel counts, then pushes blocks or inspects the chain's stages. deviceSample
// builds the synthetic stream that DeviceFeed delivers to the device-fed chain.
constexpr int capsules = 84;

TEST(PluginRawInputRaw, PassesHostBlocksOfAnySizeScaledByTheGain)
{
    PluginRawInputRaw chain;
    ChainHost host;
    // The second argument is true for this host-fed chain and false for the device-fed chain
    // below.
    host.wire(chain, true);
    host.prepare(48000.0, 256, capsules, capsules);
    // The host-fed chain has no tracker and no Zuro stage, so both getters return null.
    EXPECT_EQ(chain.getBufferTracker(), nullptr);
    EXPECT_EQ(chain.getZuro(), nullptr);

    chain.setGain(0.5f);
    EXPECT_EQ(chain.getGain(), 0.5f);
    // The seed is printed so a failing sequence of block sizes can be replayed.
    const std::uint32_t seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    std::vector<float> input(256 * capsules);
    for (int block = 0; block < 40; ++block) {
        // Sizes run from 1 up to the prepared 256 and never exceed it.
        const int frames = std::uniform_int_distribution(1, 256)(random);
        // Values run from 0 to 0.96. Halving a float is exact, so the check below can compare bit
        // for bit.
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 97) * 0.01f;
        mtrixref<float, 2> out;
        // The wrapper asserts that processing a block allocates no heap memory.
        EXPECT_NO_ALLOCATION(out = host.process(input.data(), frames));
        ASSERT_EQ(out.dim[0], static_cast<std::size_t>(frames));
        ASSERT_EQ(out.dim[1], static_cast<std::size_t>(capsules));
        if (block == 0) continue;  // the gain ramps over the first block
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out.data[i], 0.5f * static_cast<float>(i % 97) * 0.01f);
    }
}

TEST(PluginRawInputRaw, LeavesNoLinkBehindWhenDestroyed)
{
    ChainHost host;
    {
        PluginRawInputRaw chain;
        host.wire(chain, true);
        host.prepare(48000.0, 64, capsules, capsules);
    }
    // Destroying the chain must remove its links from both the host's source and its sink.
    EXPECT_TRUE(host.source.links.empty());
    EXPECT_TRUE(host.sink.links.empty());
}

// The device block the chain should ask for at rate fs, and whether that rate gets the Resample
// stage (true) or Resample_4 (false).
struct RateCase {
    double fs;
    int deviceBlock;
    bool interpolates;
};

TEST(HardwareInputRaw, AsksForFourMillisecondBlocksAndBuildsTheResamplerForTheRate)
{
    // A device block is 4 ms of frames, truncated: 44100 × 0.004 = 176.4 gives 176, and 88200 ×
    // 0.004 = 352.8 gives 352.
    for (const RateCase c : {RateCase{44100.0, 176, true}, RateCase{48000.0, 192, true}, RateCase{88200.0, 352, false},
                             RateCase{96000.0, 384, false}}) {
        HardwareInputRaw chain;
        ChainHost host;
        host.wire(chain, false);
        // The device-fed chain is prepared with no host input channels.
        host.prepare(c.fs, 128, 0, capsules);
        EXPECT_EQ(chain.in.fs, c.fs) << c.fs;
        EXPECT_EQ(chain.in.n, c.deviceBlock) << c.fs;
        EXPECT_EQ(chain.tracker.in.n, c.deviceBlock) << c.fs;
        // The tracker's offset is half a device block in seconds, for example 0.5 × 192 / 48000 =
        // 2 ms.
        EXPECT_EQ(chain.tracker.latencyOffset, 0.5 * c.deviceBlock / c.fs) << c.fs;
        ASSERT_NE(chain.resampler, nullptr);
        EXPECT_EQ(dynamic_cast<Resample*>(chain.resampler.get()) != nullptr, c.interpolates) << c.fs;
        EXPECT_EQ(dynamic_cast<Resample_4*>(chain.resampler.get()) != nullptr, !c.interpolates) << c.fs;
        EXPECT_TRUE(chain.resampler->in.prepared && chain.resampler->out.prepared) << c.fs;
        EXPECT_EQ(chain.getBufferTracker(), &chain.tracker);
    }
}

TEST(HardwareInputRaw, RebuildsTheResamplerOnlyWhenTheRateChangesAndNeverLeavesItUnprepared)
{
    HardwareInputRaw chain;
    ChainHost host;
    host.wire(chain, false);
    host.prepare(48000.0, 128, 0, capsules);
    // The stage's address shows whether a later preparation replaced it.
    const Filter* first = chain.resampler.get();

    // The same rate again, as a repeated announcement or a re-preparation: the stage stays.
    chain.onSetFs(&chain.out);
    host.prepare(48000.0, 256, 0, capsules);
    EXPECT_EQ(chain.resampler.get(), first);
    EXPECT_TRUE(chain.resampler->in.prepared);

    // A new rate reaching the prepared chain: the running stage stays prepared until the next
    // preparation builds the one for the new rate.
    chain.out.setFs(96000.0, nullptr);
    EXPECT_EQ(chain.resampler.get(), first);
    EXPECT_TRUE(chain.resampler->in.prepared && chain.resampler->out.prepared);
    // After a release, preparing at 96 kHz builds Resample_4 and a 384-frame (4 ms) device block.
    chain.release(nullptr);
    host.prepare(96000.0, 256, 0, capsules);
    EXPECT_NE(dynamic_cast<Resample_4*>(chain.resampler.get()), nullptr);
    EXPECT_TRUE(chain.resampler->in.prepared && chain.resampler->out.prepared);
    EXPECT_EQ(chain.in.n, 384);
}

// Device frame f of channel c: a sine of its own frequency per channel, on the 24-bit grid,
// with the header (marker 2, 23.5 °C) in the carriers' least significant bits.
float deviceSample(std::int64_t frame, int channel)
{
    // Channel c plays 300 + 37c Hz, so channel 83 plays 3371 Hz.
    const double w = 2.0 * std::numbers::pi * (300.0 + 37.0 * channel) / 48000.0;
    const double x = 0.25 * std::sin(w * static_cast<double>(frame));
    // 8388608 is 2^23, so an amplitude of 0.25 becomes a code of ±2097152 on the 24-bit grid.
    double code = std::round(x * 8388608.0);
    // Channels 0 to 79 each carry one header bit: channel c carries bit c % 16 of word c / 16.
    if (channel < 80) {
        // The temperature is stored as 23.5 × 256 = 6016.
        const std::uint16_t words[5] = {2, static_cast<std::uint16_t>(std::lround(23.5 * 256.0)), 0, 0, 0};
        const int bit = (words[channel / 16] >> (channel % 16)) & 1;
        // Raising the code by one step moves the sample by at most 2^-23 and sets its lowest bit
        // to the header bit.
        if ((static_cast<std::int64_t>(code) & 1) != bit) code += 1.0;
    }
    return static_cast<float>(code / 8388608.0);
}

TEST(HardwareInputRaw, ResamplesTheDeviceStreamReStampsTheHeaderAndAppliesTheGain)
{
    // Host blocks smaller than, larger than and not a multiple of the 192-frame device block.
    for (const int hostN : {64, 256, 1000}) {
        ManualClock clock;
        clock.set(at(0.0));
        HardwareInputRaw chain(clock);
        ChainHost host;
        host.wire(chain, false);
        host.prepare(48000.0, hostN, 0, capsules);
        DeviceFeed device(chain, clock, 48000.0, chain.in.n, deviceSample);

        std::vector<float> output;
        device.run(host, 48000.0, hostN, 48000 / hostN, output);  // one second to settle
        const std::size_t settled = output.size() / capsules;

        // The header of every output frame reads back exactly.
        for (std::size_t f = settled - 4000; f < settled; ++f) {
            // Only the first 80 channels carry the header.
            const std::span<const float> frame(&output[f * capsules], 80);
            ASSERT_EQ(readHeaderWord(frame, 80, 0, 8388608.0), 2) << "frame " << f << ", host block " << hostN;
            ASSERT_EQ(temperatureFromWord(readHeaderWord(frame, 80, 1, 8388608.0)), 23.5);
        }
        // Within the resampler's error of each channel's sine, at the gain.
        chain.setGain(0.5f);
        output.clear();
        std::vector<float> input;
        EXPECT_NO_ALLOCATION(for (int j = 0; j < 20; ++j) {
            // Device blocks due up to 0.5 ms past the end of the next host period are delivered
            // before the clock reaches that point, so each process call finds its frames already
            // delivered.
            device.deliverUntil(at(static_cast<double>(device.hostPeriods + 1) * hostN / 48000.0 + 0.0005));
            clock.set(at(static_cast<double>(device.hostPeriods + 1) * hostN / 48000.0 + 0.0005));
            (void)host.process(nullptr, hostN);
            ++device.hostPeriods;
        });
        // 24000 / hostN periods give about half a second to fit the sines.
        device.run(host, 48000.0, hostN, 24000 / hostN, output);
        for (const int c : {0, 41, 83}) {
            const double w = 2.0 * std::numbers::pi * (300.0 + 37.0 * c) / 48000.0;
            const SineFit fit = fitSine(channelOf(output, capsules, static_cast<std::size_t>(c)), w, 0);
            // The expected amplitude is 0.25 × 0.5 = 0.125, within 0.1 %.
            EXPECT_NEAR(fit.amplitude, 0.125, 0.125 * 0.001) << "channel " << c << ", host block " << hostN;
            EXPECT_LT(fit.residualDb, -70.0) << "channel " << c << ", host block " << hostN;
        }
    }
}

}  // namespace
}  // namespace tavrin::test
