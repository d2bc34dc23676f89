// Two clocks simulated deterministically: the device delivers blocks (192 frames by default) at
// its own crystal's rate, nominal x (1 + epsilon), with arrival jitter; the host asks for one
// block per callback at exactly the nominal rate with scheduling jitter. Both stamp with the
// same manual clock.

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
    double rate = 48000.0;        // nominal rate of both sides
    int deviceFrames = 192;       // device block
    int periodFrames = 0;         // device callbacks of this many frames, each stamping the blocks it completes; 0: one per block
    int hostFrames = 256;         // the length of one request, in frames
    int outFrames = 0;            // the tracker's out.n; 0: room for the whole rate range
    std::vector<std::int64_t> droppedBlocks;   // device blocks that dropInput discards
    std::vector<std::int64_t> rejectedBlocks;  // device blocks that arrive with the wrong width
    std::vector<double> devicePauses;  // times at which the device stream stops for one block, losing nothing
    std::vector<double> deviceStalls;  // times at which the device holds its blocks back for stallSeconds, then catches up
    double stallSeconds = 0.0;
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
    std::size_t framesOut = 0, silentFrames = 0;
    std::vector<double> glitchTimes;  // requests after settling that skipped or repeated frames
    std::vector<double> waitTimes;    // requests after settling that waited for device data
};

Outcome simulate(const Simulation& sim)
{
    const double rate = sim.rate;
    const int deviceFrames = sim.deviceFrames;
    RigSettings settings;
    settings.deviceRate = rate;
    settings.deviceFrames = deviceFrames;
    settings.hostFrames = sim.outFrames > 0 ? sim.outFrames : sim.hostFrames + sim.hostFrames / 50 + 8;
    settings.latencyOffset = 0.5 * deviceFrames / rate;             // as the raw device chain sets it
    TrackerRig rig(settings);
    BufferTracker& tracker = rig.tracker;

    std::mt19937 random(sim.seed);
    std::uniform_real_distribution<double> deviceJitter(0.0, sim.deviceJitter), hostJitter(0.0, sim.hostJitter);
    const double trueDeviceRate = rate * (1.0 + sim.ppm * 1e-6);
    const double devicePeriod = deviceFrames / trueDeviceRate;
    const double hostPeriod = sim.hostFrames / rate;

    // When block b becomes readable: on its own beat, or at the callback that completes it
    // (every block of one callback arrives, and is stamped, at the same time).
    std::int64_t lastCallback = -1;
    double lastCallbackJitter = 0.0;
    // Times count from the end of the first block.
    const auto arrivalOf = [&](std::int64_t block) {
        double onTime = static_cast<double>(block) * devicePeriod, jitter = 0.0;
        if (sim.periodFrames > 0) {
            const std::int64_t callback = ((block + 1) * deviceFrames + sim.periodFrames - 1) / sim.periodFrames;
            if (callback != lastCallback) lastCallback = callback, lastCallbackJitter = deviceJitter(random);
            onTime = static_cast<double>(callback * sim.periodFrames) / trueDeviceRate - devicePeriod;
            jitter = lastCallbackJitter;
        } else {
            jitter = deviceJitter(random);
        }
        const auto pausesBefore = std::count_if(sim.devicePauses.begin(), sim.devicePauses.end(),
                                                [&](double t) { return t <= onTime; });
        return onTime + static_cast<double>(pausesBefore) * devicePeriod + jitter;
    };

    std::int64_t deviceBlock = 0;
    double nextDevice = arrivalOf(0);
    const auto listed = [](const std::vector<std::int64_t>& blocks, std::int64_t block) {
        return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
    };
    auto deliverNext = [&] {
        rig.clock.set(at(nextDevice));
        if (listed(sim.droppedBlocks, deviceBlock)) tracker.dropInput.fetch_add(1);
        if (listed(sim.rejectedBlocks, deviceBlock)) {
            rig.device.timestamp(at(nextDevice), nullptr);
            rig.pushFrames(static_cast<std::size_t>(deviceFrames), 2);
        } else {
            rig.pushDeviceBlock(nextDevice);
        }
        ++deviceBlock;
        nextDevice = arrivalOf(deviceBlock);
        for (double stall : sim.deviceStalls)
            if (nextDevice >= stall && nextDevice < stall + sim.stallSeconds) nextDevice = stall + sim.stallSeconds;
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
    outcome.fifoFrames = static_cast<std::int64_t>(tracker.fifoCapacity()) / settings.channels;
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
        const std::size_t glitchesBefore = rig.host.skips + rig.host.repeats, waitsBefore = rig.clock.waits;
        rig.request(now, hostPeriod);
        if (settled && rig.host.skips + rig.host.repeats > glitchesBefore) outcome.glitchTimes.push_back(now);
        if (settled && rig.clock.waits > waitsBefore) outcome.waitTimes.push_back(now);
        if (tracker.hostPeriod.load() == 0.0) {
            ++outcome.restarts;
            if (settled) ++outcome.restartsAfterSettling;
        }
        if (!settled) continue;
        const std::size_t fills = tracker.fillHistory.written();
        if (fills > 0) {
            const std::int64_t fill = tracker.fillHistory.load(fills - 1);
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
    outcome.silentFrames = rig.host.silentFrames;
    return outcome;
}

void print(const Simulation& sim, const Outcome& o)
{
    std::printf("host %4d, %+5.0f ppm: restarts %zu (after settling %zu), waits %zu, worst rate %.2f ppm, "
                "last %.2f ppm, fill %lld..%lld of %lld, skips %zu (%lld frames), repeats %zu (%lld frames), "
                "corrupt %zu, frames %zu (silent %zu)\n",
                sim.hostFrames, sim.ppm, o.restarts, o.restartsAfterSettling, o.waitsAfterSettling, o.worstRatePpm,
                o.lastRatePpm, static_cast<long long>(o.minFill), static_cast<long long>(o.maxFill),
                static_cast<long long>(o.fifoFrames), o.skips, static_cast<long long>(o.skippedFrames), o.repeats,
                static_cast<long long>(o.repeatedFrames), o.corrupt, o.framesOut, o.silentFrames);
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
    // The estimate slews at most 120 ppm, so a device 150 ppm off drifts away from the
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

TEST(BufferTrackerSimulation, LostAndRejectedDeviceBlocksBecomeSilenceAndTheStreamStaysAligned)
{
    // A block that is not stored still had its time stamp counted; the tracker stores silence
    // in its place, so the fill and every later target stay where they were.
    struct Case {
        const char* name;
        std::vector<std::int64_t> dropped, rejected;
        std::size_t lostBlocks;
    };
    // Device blocks arrive every 4 ms: block 25000 is at 100 s, 75000 at 300 s.
    const Case cases[] = {
        {"one drop", {25000}, {}, 1},
        {"two drops in a row", {25000, 25001}, {}, 2},
        {"two drops apart", {25000, 75000}, {}, 2},
        {"a rejected block", {}, {25000}, 1},
        {"drops and a rejected block", {25000, 25001}, {75000}, 3},
    };
    for (const Case& c : cases)
        for (int hostFrames : {128, 1024}) {
            Simulation sim;
            sim.seconds = 360.0;
            sim.hostFrames = hostFrames;
            sim.ppm = 30.0;
            sim.droppedBlocks = c.dropped;
            sim.rejectedBlocks = c.rejected;
            sim.seed = 7u + static_cast<unsigned>(hostFrames);
            std::printf("%s, seed %u: ", c.name, sim.seed);
            const Outcome o = simulate(sim);
            print(sim, o);
            SCOPED_TRACE(::testing::Message() << c.name << ", host " << hostFrames << " frames");
            EXPECT_EQ(o.restarts, 0u);
            EXPECT_EQ(o.waitsAfterSettling, 0u) << "the host waited for data";
            EXPECT_EQ(o.silentFrames, c.lostBlocks * 192u);
            EXPECT_EQ(o.skips + o.repeats, 0u) << o.skippedFrames << " frames skipped, " << o.repeatedFrames
                                               << " repeated";
            EXPECT_EQ(o.corrupt, 0u);
            EXPECT_GT(o.minFill, 0) << "the FIFO ran empty";
        }
}

// Times in `times` that do not fall within `window` seconds after one of `starts`.
std::vector<double> outside(const std::vector<double>& times, const std::vector<double>& starts, double window)
{
    std::vector<double> stray;
    for (double t : times)
        if (std::none_of(starts.begin(), starts.end(), [&](double start) { return t >= start && t <= start + window; }))
            stray.push_back(t);
    return stray;
}

TEST(BufferTrackerSimulation, AfterTheDeviceStreamPausesTheEstimateRecoversWithoutFurtherGlitches)
{
    // A device that misses its beat now and then (a busy server) delivers the rest of its
    // stream one block later each time. The host cannot help running short once there; after
    // that the lag is a block larger, and the estimate must settle on it while the clocks
    // drift either way, with no further wait or glitch.
    const std::vector<double> pauses = {80.0, 95.0, 170.0};
    for (double ppm : {50.0, -50.0})
        for (int hostFrames : {256, 1024}) {
            Simulation sim;
            sim.seconds = 400.0;
            sim.hostFrames = hostFrames;
            sim.ppm = ppm;
            sim.devicePauses = pauses;
            sim.seed = 11u + static_cast<unsigned>(hostFrames) + static_cast<unsigned>(ppm + 100.0);
            std::printf("seed %u: ", sim.seed);
            const Outcome o = simulate(sim);
            print(sim, o);
            SCOPED_TRACE(::testing::Message() << "host " << hostFrames << " frames, " << ppm << " ppm");
            EXPECT_EQ(o.restarts, 0u);
            EXPECT_LE(o.glitchTimes.size(), pauses.size());
            for (double t : outside(o.glitchTimes, pauses, 1.0)) ADD_FAILURE() << "glitch at " << t << " s";
            // Until the estimate has slewed the blocks in, the host reads closer to the newest
            // data and may wait for it: against 50 ppm of drift the slew gains 70 ppm, a block
            // of 4 ms in 57 s.
            const auto late = std::find_if(o.waitTimes.begin(), o.waitTimes.end(), [](double t) { return t > 300.0; });
            EXPECT_EQ(late, o.waitTimes.end()) << "the host still waits for data at " << *late << " s";
            EXPECT_EQ(o.corrupt, 0u);
            EXPECT_LT(o.maxFill, o.fifoFrames) << "the FIFO ran full";
        }
}

TEST(BufferTrackerSimulation, AfterTheDeviceStreamStallsAndCatchesUpTheTrackingGoesOnWithoutFurtherGlitches)
{
    // A busy server holds the device's blocks back for a few periods and then delivers them at
    // once. The host runs short meanwhile and its side jumps past data that has not arrived; the
    // statistics of the lag stay valid, so the tracking must go on from them: a fresh start
    // from a lag window of a few values would set the estimate too low and leave the host
    // waiting on the newest data, then glitching, for many seconds.
    const std::vector<double> stalls = {80.0, 150.0, 220.0};
    for (double stallSeconds : {0.012, 0.02})
        for (double ppm : {50.0, -50.0}) {
            Simulation sim;
            sim.seconds = 300.0;
            sim.ppm = ppm;
            sim.deviceStalls = stalls;
            sim.stallSeconds = stallSeconds;
            sim.seed = 23u + static_cast<unsigned>(ppm + 100.0) + static_cast<unsigned>(stallSeconds * 1e3);
            std::printf("stall %.0f ms, seed %u: ", stallSeconds * 1e3, sim.seed);
            const Outcome o = simulate(sim);
            print(sim, o);
            SCOPED_TRACE(::testing::Message() << stallSeconds * 1e3 << " ms stalls, " << ppm << " ppm");
            EXPECT_EQ(o.restarts, 0u);
            for (double t : outside(o.glitchTimes, stalls, 1.0)) ADD_FAILURE() << "glitch at " << t << " s";
            for (double t : outside(o.waitTimes, stalls, 1.0)) ADD_FAILURE() << "the host waited for data at " << t << " s";
            EXPECT_EQ(o.corrupt, 0u);
            EXPECT_LT(o.maxFill, o.fifoFrames) << "the FIFO ran full";
        }
}

TEST(BufferTrackerSimulation, BlocksArrivingInLongerDevicePeriodsAreFollowedWithoutGlitchesAndRarelyWaitedFor)
{
    // An interface whose period is not the chain's block (a JACK period of 256 frames against
    // 4 ms blocks) delivers one or two blocks per callback, readable only from that callback on
    // and stamped with its time. The lag statistics then see when data really arrives, so the
    // host seldom has to wait for it (blocks dated back to their last frame, as if readable
    // before their callback, made it wait on one request in ten at -50 ppm).
    for (double ppm : {50.0, -50.0}) {
        Simulation sim;
        sim.seconds = 300.0;
        sim.periodFrames = 256;
        sim.outFrames = 259;  // the raw chain's at 48 kHz
        sim.ppm = ppm;
        sim.deviceJitter = 0.5e-3;
        sim.seed = 41u + static_cast<unsigned>(ppm + 100.0);
        std::printf("seed %u: ", sim.seed);
        const Outcome o = simulate(sim);
        print(sim, o);
        SCOPED_TRACE(::testing::Message() << ppm << " ppm");
        EXPECT_EQ(o.restarts, 0u);
        EXPECT_EQ(o.skips + o.repeats, 0u);
        EXPECT_EQ(o.corrupt, 0u);
        const double requestsJudged = (sim.seconds - sim.settleSeconds) * sim.rate / sim.hostFrames;
        EXPECT_LT(static_cast<double>(o.waitsAfterSettling), 0.005 * requestsJudged);
    }
}

// The tracker's out.n and its request length in each device chain, by the rules of the nodes
// behind it. A Resample_4 behind the tracker asks for ceil(in.fs * n / out.fs) + 6 frames per
// n frames it delivers, at its input rate; behind an interpolator by two (the raw chain below
// 88.2 kHz) or an oversampler by two (the ambisonic chains below 88.2 kHz) half of that is
// left on the tracker's side. So no chain gives the tracker less than 3 frames of headroom.
struct ChainLengths {
    const char* chain;
    double rate;           // the tracker's rate
    int deviceFrames;      // blocks arriving at the tracker
    int requestFrames;     // frames one request covers, at the tracker's rate
    int outFrames;         // the tracker's out.n
};

const ChainLengths chainLengths[] = {
    // device 48 kHz: Interp (x2) -> Resample_4 asks 2n + 6 at 96 kHz, the tracker n + 3
    {"raw, 48 kHz, 256-frame host blocks", 48000.0, 192, 256, 259},
    // device 96 kHz: a bare Resample_4 asks n + 6
    {"raw, 96 kHz, 512-frame host blocks", 96000.0, 384, 512, 518},
    // the tracker after the synthesis at twice 48 kHz; Resample_4 asks 2n + 6
    // (the same lengths as 128-frame host blocks at 96 kHz, where nothing oversamples)
    {"ambisonic below 4 ms, 48 kHz, 64-frame host blocks", 96000.0, 384, 128, 134},
    // the tracker before the analysis; the 4 ms blocks of the PeriodReblock come back through
    // Resample_4 (2n + 6 at twice the rate) and the oversampler (halved): n + 3
    {"ambisonic from 4 ms, 48 kHz", 48000.0, 192, 192, 195},
    {"ambisonic from 4 ms, 96 kHz", 96000.0, 384, 384, 390},
};

TEST(BufferTrackerSimulation, AtEachChainsBlockLengthsADriftingDeviceLosesNoFrame)
{
    // The estimate slews up to 120 ppm, so a device 100 ppm off either way is followed.
    for (const ChainLengths& lengths : chainLengths)
        for (double ppm : {50.0, -50.0, 100.0, -100.0}) {
            Simulation sim;
            sim.seconds = 300.0;
            sim.rate = lengths.rate;
            sim.deviceFrames = lengths.deviceFrames;
            sim.hostFrames = lengths.requestFrames;
            sim.outFrames = lengths.outFrames;
            sim.ppm = ppm;
            sim.seed = 31u + static_cast<unsigned>(lengths.outFrames) + static_cast<unsigned>(ppm + 200.0);
            std::printf("%s, seed %u: ", lengths.chain, sim.seed);
            const Outcome o = simulate(sim);
            print(sim, o);
            SCOPED_TRACE(::testing::Message() << lengths.chain << ", " << ppm << " ppm");
            EXPECT_EQ(o.restarts, 0u);
            EXPECT_EQ(o.corrupt, 0u);
            EXPECT_LT(o.maxFill, o.fifoFrames) << "the FIFO ran full";
            const double expectedFrames = (sim.seconds - sim.settleSeconds) * sim.rate * (1.0 + ppm * 1e-6);
            EXPECT_EQ(o.skips + o.repeats, 0u) << o.skippedFrames << " frames skipped, " << o.repeatedFrames
                                               << " repeated";
            EXPECT_NEAR(static_cast<double>(o.framesOut), expectedFrames, 2.0 * sim.hostFrames);
        }
}

TEST(BufferTrackerSimulation, WithoutHeadroomAFastDevicesSurplusWaitsInTheFifoInsteadOfBeingSkipped)
{
    // out.n equal to the request: the target moves a frame further than the block holds now
    // and then; that frame is delivered with the next request.
    for (double ppm : {50.0, 100.0}) {
        Simulation sim;
        sim.outFrames = sim.hostFrames;
        sim.ppm = ppm;
        sim.seed = 5;
        std::printf("seed %u: ", sim.seed);
        const Outcome o = simulate(sim);
        print(sim, o);
        SCOPED_TRACE(::testing::Message() << ppm << " ppm");
        EXPECT_EQ(o.restarts, 0u);
        EXPECT_EQ(o.skips + o.repeats, 0u) << o.skippedFrames << " frames skipped, " << o.repeatedFrames
                                           << " repeated";
        EXPECT_EQ(o.corrupt, 0u);
        EXPECT_LT(o.maxFill, o.fifoFrames) << "the FIFO ran full";
    }
}

}  // namespace
}  // namespace tavrin::test
