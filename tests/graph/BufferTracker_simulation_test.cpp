// Two clocks simulated deterministically: the device delivers blocks of 192 frames at its own
// crystal's rate, 48 kHz x (1 + epsilon), with arrival jitter; the host asks for one block per
// callback at exactly 48 kHz with scheduling jitter. Both stamp with the same manual clock.

#include "support/TrackerRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

namespace tavrin::test {
namespace {

struct Simulation {
    int hostFrames = 256;
    double ppm = 0.0;             // device clock error
    double seconds = 600.0;       // simulated time
    double settleSeconds = 60.0;  // statistics start after this
    double deviceJitter = 1.0e-3; // arrival jitter of device blocks, seconds (uniform)
    double hostJitter = 0.2e-3;   // jitter of host callbacks, seconds (uniform)
    unsigned seed = 1;
};

struct Outcome {
    std::size_t restarts = 0, restartsAfterSettling = 0;
    std::size_t waitsAfterSettling = 0;
    double worstRatePpm = 0.0;  // announced rate against the true device rate, after settling
    double lastRatePpm = 0.0;
    std::int64_t minFill = std::numeric_limits<std::int64_t>::max(), maxFill = std::numeric_limits<std::int64_t>::min();
    std::int64_t fifoFrames = 0;
    std::size_t skips = 0, repeats = 0, corrupt = 0;
    std::int64_t skippedFrames = 0, repeatedFrames = 0;
    std::size_t framesOut = 0;
};

Outcome simulate(const Simulation& sim)
{
    constexpr double rate = 48000.0;
    constexpr int deviceFrames = 192;
    RigSettings settings;
    settings.hostFrames = sim.hostFrames + sim.hostFrames / 50 + 8;  // room for the rate range
    settings.latencyOffset = 0.5 * deviceFrames / rate;             // as the raw device chain sets it
    TrackerRig rig(settings);
    BufferTracker& tracker = rig.tracker;

    std::mt19937 random(sim.seed);
    std::uniform_real_distribution<double> deviceJitter(0.0, sim.deviceJitter), hostJitter(0.0, sim.hostJitter);
    const double trueDeviceRate = rate * (1.0 + sim.ppm * 1e-6);
    const double devicePeriod = deviceFrames / trueDeviceRate;
    const double hostPeriod = sim.hostFrames / rate;

    std::int64_t deviceBlock = 0;
    double nextDevice = deviceJitter(random);
    auto deliverNext = [&] {
        rig.clock.set(at(nextDevice));
        rig.pushDeviceBlock(nextDevice);
        ++deviceBlock;
        nextDevice = static_cast<double>(deviceBlock) * devicePeriod + deviceJitter(random);
    };
    // A waiting request is woken by the next device block if it arrives before the deadline.
    rig.clock.whileWaiting = [&](TimePoint deadline) {
        if (at(nextDevice) <= deadline) {
            deliverNext();
            return std::cv_status::no_timeout;
        }
        rig.clock.set(deadline);
        return std::cv_status::timeout;
    };

    Outcome outcome;
    outcome.fifoFrames = static_cast<std::int64_t>(tracker.fifoCapacity() / 3);
    bool settled = false;
    std::size_t waitsAtSettling = 0;
    const auto requests = static_cast<std::int64_t>(sim.seconds / hostPeriod);
    for (std::int64_t j = 0; j < requests; ++j) {
        const double now = static_cast<double>(j) * hostPeriod + hostJitter(random);
        while (nextDevice <= now) deliverNext();
        if (!settled && now >= sim.settleSeconds) {
            settled = true;
            waitsAtSettling = rig.clock.waits;
            rig.host.resetCounts();
        }
        rig.request(now, hostPeriod);
        if (tracker.hostPeriod.load() == 0.0) {
            ++outcome.restarts;
            if (settled) ++outcome.restartsAfterSettling;
        }
        if (!settled) continue;
        const std::size_t fills = tracker.fillHistory.written();
        if (fills > 0) {
            const std::int64_t fill = readSlot(tracker.fillHistory, fills - 1);
            outcome.minFill = std::min(outcome.minFill, fill);
            outcome.maxFill = std::max(outcome.maxFill, fill);
        }
        for (double announced : rig.host.rates) {
            const double ppm = (announced / trueDeviceRate - 1.0) * 1e6;
            outcome.worstRatePpm = std::max(outcome.worstRatePpm, std::abs(ppm));
            outcome.lastRatePpm = ppm;
        }
        rig.host.rates.clear();
    }
    outcome.waitsAfterSettling = rig.clock.waits - waitsAtSettling;
    outcome.skips = rig.host.skips;
    outcome.repeats = rig.host.repeats;
    outcome.skippedFrames = rig.host.skippedFrames;
    outcome.repeatedFrames = rig.host.repeatedFrames;
    outcome.corrupt = rig.host.corruptFrames;
    outcome.framesOut = rig.host.frames;
    return outcome;
}

void print(const Simulation& sim, const Outcome& o)
{
    std::printf("host %4d, %+5.0f ppm: restarts %zu (after settling %zu), waits %zu, worst rate %.2f ppm, "
                "last %.2f ppm, fill %lld..%lld of %lld, skips %zu (%lld frames), repeats %zu (%lld frames), "
                "corrupt %zu, frames %zu\n",
                sim.hostFrames, sim.ppm, o.restarts, o.restartsAfterSettling, o.waitsAfterSettling, o.worstRatePpm,
                o.lastRatePpm, static_cast<long long>(o.minFill), static_cast<long long>(o.maxFill),
                static_cast<long long>(o.fifoFrames), o.skips, static_cast<long long>(o.skippedFrames), o.repeats,
                static_cast<long long>(o.repeatedFrames), o.corrupt, o.framesOut);
}

TEST(BufferTrackerSimulation, WithinTheTrackingRangeTheHostReadsTheDeviceStreamWithoutAGlitch)
{
    for (int hostFrames : {64, 256, 1024})
        for (double ppm : {0.0, 50.0, -80.0}) {
            Simulation sim;
            sim.hostFrames = hostFrames;
            sim.ppm = ppm;
            sim.seed = static_cast<unsigned>(hostFrames) * 1000u + static_cast<unsigned>(ppm + 500.0);
            std::printf("seed %u: ", sim.seed);
            const Outcome o = simulate(sim);
            print(sim, o);
            SCOPED_TRACE(::testing::Message() << "host " << hostFrames << " frames, " << ppm << " ppm");
            EXPECT_EQ(o.restarts, 0u);
            EXPECT_EQ(o.waitsAfterSettling, 0u) << "device data was late";
            EXPECT_LE(o.worstRatePpm, 5.0) << "announced rate against the true device rate";
            EXPECT_GT(o.minFill, 0) << "the FIFO ran empty";
            EXPECT_LT(o.maxFill, o.fifoFrames) << "the FIFO ran full";
            EXPECT_EQ(o.corrupt, 0u);
            EXPECT_EQ(o.skips + o.repeats, 0u) << o.skippedFrames << " frames skipped, " << o.repeatedFrames
                                               << " repeated";
            const double expectedFrames = (sim.seconds - sim.settleSeconds) * 48000.0 * (1.0 + ppm * 1e-6);
            EXPECT_NEAR(static_cast<double>(o.framesOut), expectedFrames, 2.0 * sim.hostFrames);
        }
}

TEST(BufferTrackerSimulation, BeyondTheTrackingRangeTheTrackerDegradesGracefully)
{
    // The estimate slews at most 90 ppm, so a device 150 ppm off drifts away from the
    // target: a fast device fills the FIFO slowly, a slow one makes requests wait for data
    // and now and then resets the estimate, which skips or repeats a few frames.
    for (double ppm : {150.0, -150.0}) {
        Simulation sim;
        sim.ppm = ppm;
        sim.seed = 99;
        std::printf("seed %u: ", sim.seed);
        const Outcome o = simulate(sim);
        print(sim, o);
        SCOPED_TRACE(::testing::Message() << ppm << " ppm");
        EXPECT_EQ(o.restarts, 0u);
        EXPECT_EQ(o.corrupt, 0u);
        EXPECT_LT(o.maxFill, o.fifoFrames) << "the FIFO ran full";
        const double minutes = (sim.seconds - sim.settleSeconds) / 60.0;
        EXPECT_LE(static_cast<double>(o.skips + o.repeats), 2.0 * minutes) << "glitches";
        EXPECT_LE(o.skippedFrames + o.repeatedFrames, static_cast<std::int64_t>(o.skips + o.repeats) * sim.hostFrames)
            << "frames lost or repeated per glitch";
        const double expectedFrames = (sim.seconds - sim.settleSeconds) * 48000.0 * (1.0 + ppm * 1e-6);
        EXPECT_NEAR(static_cast<double>(o.framesOut), expectedFrames, 0.001 * expectedFrames);
    }
}

}  // namespace
}  // namespace tavrin::test
