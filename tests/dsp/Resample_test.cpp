/*
 * Checks the device-to-host Resample chain: it puts an interpolate-by-two stage ahead of
 * Resample_4 and reports the sum of their delays, a device clock 40 ppm slow still gives a clean
 * sine at the host rate, and blocks and rate changes run without allocating. Each test builds a
 * Chain, where the host collector fixes the output rate and block length and prepare runs after
 * the rates, channels and block length are set.
 */
#include "dsp/Resample.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/BlockCollector.h"
#include "support/SineFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

using tavrin::Resample;
using tavrin::test::BlockCollector;
constexpr double pi = std::numbers::pi;

// device source → Resample → host collector.
struct Chain {
    // The device rate and channels enter at the source end, the host rate and block length at the
    // sink end, and prepare comes only after all four are set.
    Chain(double deviceFs, double hostFs, int hostFrames, int channels)
    {
        tavrin::connect(source, resample);
        tavrin::connect(resample, sink);
        source.setFs(deviceFs, nullptr);
        source.setNch(channels, nullptr);
        sink.setFs(hostFs, nullptr);
        sink.setN(hostFrames, nullptr);
        source.prepare(nullptr);
    }
    tavrin::AudioSource source;
    Resample resample;
    BlockCollector sink;
};

TEST(Resample, InterpolatesByTwoAheadOfTheSixTapStageAndSumsTheirDelays)
{
    Chain chain(48000.0, 48000.0, 256, 2);
    EXPECT_EQ(chain.resample.resample4.in.fs, 96000.0);
    EXPECT_EQ(chain.resample.resample4.out.fs, 48000.0);
    EXPECT_EQ(chain.resample.resample4.in.n, 518);  // ⌈2 · 256⌉ + 6
    // At 96 kHz in for 48 kHz out, one 256-frame host block needs up to 2 · 256 + 6 = 518 rows;
    // halved, that is the 259 device frames asked of the interpolator and the source.
    EXPECT_EQ(chain.resample.interp.in.n, 259);
    EXPECT_EQ(chain.source.n, 259);
    ASSERT_TRUE(chain.resample.getLatency().has_value());
    // Both terms are in 96 kHz rows, the doubled rate that Resample_4 reads.
    EXPECT_NEAR(*chain.resample.getLatency(), 31.5 / 96000.0 + (3.0 + tavrin::Resample_4::lookAheadRows) / 96000.0, 1e-10);
}

TEST(Resample, ReproducesASineAt48kHzWithTheDeviceRateOff40ppm)
{
    const double hostFs = 48000.0, deviceFs = hostFs * (1.0 - 40e-6);
    const std::size_t n = 256, blocks = 400;
    struct Case {
        double hz, limitDb;
    };
    // Below 10 kHz the chain must meet the same −75 dB as bare Resample_4 at 96 kHz; only the top
    // of the band gets looser limits.
    for (const Case c : {Case{100.0, -75.0}, Case{1000.0, -75.0}, Case{5000.0, -75.0}, Case{10000.0, -75.0},
                         Case{15000.0, -68.0}, Case{20000.0, -50.0}}) {
        Chain chain(deviceFs, hostFs, static_cast<int>(n), 1);
        chain.sink.reserveFrames(n * blocks, 1, blocks);
        std::vector<float> x(n * blocks + 16);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2.0 * pi * c.hz * static_cast<double>(i) / deviceFs));
        // A clock-tracking upstream: the whole device frames each host block passes.
        const double perBlock = deviceFs / hostFs * static_cast<double>(n);
        std::size_t at = 0;
        for (std::size_t k = 0; k < blocks; ++k) {
            // Worked: perBlock is about 255.99, so the first block ends at floor(0.3 + 255.99) =
            // 256, and later blocks carry 256 frames with a 255 roughly every 98 blocks as the
            // offset's fraction wraps.
            const auto until = static_cast<std::size_t>(std::floor(0.3 + perBlock * static_cast<double>(k + 1)));
            chain.source.audio({x.data() + at, {until - at, 1}}, nullptr);
            at = until;
        }
        ASSERT_EQ(chain.sink.samples.size(), n * blocks);
        // At r ≈ 2 one device frame moves the position by 2: depending on the upstream's phase
        // the position first settles with one jump (within 30 blocks here), then stays.
        const double db = tavrin::test::sineResidualDb(chain.sink.samples, 2.0 * pi * c.hz / hostFs, 40 * n);
        EXPECT_LE(db, c.limitDb) << c.hz << " Hz";
        std::printf("Resample chain at 48 kHz, -40 ppm, %.0f Hz: %.1f dB\n", c.hz, db);
    }
}

TEST(Resample, ResamplesWithoutAllocating)
{
    Chain chain(48000.0, 48000.0, 192, 84);
    std::vector<float> x(200 * 84, 0.1f);
    // Reserving the collector's storage first keeps its own growth out of the allocation count.
    chain.sink.reserveFrames(192 * 4, 84, 4);
    EXPECT_NO_ALLOCATION(chain.source.audio({x.data(), {192, 84}}, nullptr));
    EXPECT_NO_ALLOCATION(chain.source.setFs(48000.0 * (1.0 + 40e-6), nullptr));
    // 193 frames, one more than a host block, still fits within the 195 (518 halved, rounded up)
    // the interpolator asks for.
    EXPECT_NO_ALLOCATION(chain.source.audio({x.data(), {193, 84}}, nullptr));
}

}  // namespace
