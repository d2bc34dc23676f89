#include "graph/buffertracker.h"
#include "graph/GapFade.h"

#include "support/AllocationCounter.h"
#include "support/SpyNode.h"
#include "support/TrackerRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace tavrin::test {
namespace {

constexpr double rate = 48000.0;

// Device and host on one clock: a device block every device period, a host request every
// host period (half a millisecond later in phase). The device can stop or shift its times.
struct EqualClocks {
    TrackerRig& rig;
    double hostSeconds;
    double deviceShift = 0.0;  // added to every later device time
    bool deviceStopped = false;
    std::int64_t deviceBlocks = 0, requests = 0;

    [[nodiscard]] double nextDeviceTime() const { return static_cast<double>(deviceBlocks) * rig.devicePeriod() + deviceShift; }
    [[nodiscard]] double nextHostTime() const { return static_cast<double>(requests) * hostSeconds + 0.5e-3; }

    // One host request, after the device blocks that arrive before it.
    void step()
    {
        const double now = nextHostTime();
        while (!deviceStopped && nextDeviceTime() <= now) {
            rig.pushDeviceBlock(nextDeviceTime());
            ++deviceBlocks;
        }
        rig.request(now, hostSeconds);
        ++requests;
    }
    void run(int count)
    {
        for (int i = 0; i < count; ++i) step();
    }
};

RigSettings withHostFrames(int frames, double latencyOffset = 0.0)
{
    RigSettings s;
    s.hostFrames = frames;
    s.latencyOffset = latencyOffset;
    return s;
}

// The largest relative difference of the announced rates from `expected` (0 when none).
double worstRateError(const std::vector<double>& rates, double expected)
{
    double worst = 0.0;
    for (double r : rates) worst = std::max(worst, std::abs(r / expected - 1.0));
    return worst;
}

double latestLatency(const BufferTracker& t) { return t.latencyHistory.load(t.latencyHistory.written() - 1); }

// ---------------------------------------------------------------------------------------------
// Preparation

TEST(BufferTracker, PrepareSizesTheFifoForFourTenthsOfASecondOfTheFasterSide)
{
    struct Case {
        double inRate;
        int inFrames;
        double outRate;
        double latencyOffset;
        std::size_t blocks;
    };
    const Case cases[] = {
        {48000.0, 192, 48000.0, 0.0, 100},
        {44100.0, 176, 48000.0, 0.0, 109},    // the host side is faster
        {48000.0, 192, 48000.0, 0.0104, 100},  // offsets below a second add nothing
        {48000.0, 192, 48000.0, 1.5, 350},     // a whole second adds 250 blocks
        {48000.0, 32768, 48000.0, 0.0, 0},     // a block longer than 0.4 s: no FIFO
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        RigSettings s;
        s.deviceRate = c.inRate;
        s.deviceFrames = c.inFrames;
        s.latencyOffset = c.latencyOffset;
        TrackerRig rig(s);
        rig.tracker.out.setFs(c.outRate, nullptr);
        rig.device.prepare(nullptr);
        EXPECT_EQ(rig.tracker.fifoCapacity(), c.blocks * static_cast<std::size_t>(c.inFrames) * 3);
        EXPECT_EQ(rig.tracker.deviceTimes.size(), c.blocks);
        EXPECT_EQ(rig.tracker.nominalRate, static_cast<float>(c.outRate));
        EXPECT_NEAR(rig.tracker.devicePeriod, c.inFrames / c.inRate, 1e-15);
    }
}

TEST(BufferTracker, ADeviceStreamWithoutBlockLengthOrRateIsOnlyCountedAndAnsweredWithNothing)
{
    // The raw device chain is prepared before the device's block length arrives.
    struct Case {
        const char* name;
        int frames;
        double fs;
    };
    for (const Case& c : {Case{"no block length", 0, 48000.0}, Case{"no rate", 192, 0.0}}) {
        SCOPED_TRACE(c.name);
        TrackerRig rig(RigSettings{});
        rig.device.setN(c.frames, nullptr);
        rig.device.setFs(c.fs, nullptr);
        rig.device.prepare(nullptr);
        EXPECT_EQ(rig.tracker.fifoCapacity(), 0u);
        EXPECT_EQ(rig.tracker.devicePeriod, 0.0);
        rig.pushDeviceBlock(0.0, 192);
        EXPECT_EQ(rig.tracker.fifo.writer.count.load(), 192u * 3u);
        rig.request(0.001, 256 / rate);
        rig.request(0.006, 256 / rate);
        EXPECT_EQ(rig.host.blocks, 0u);
        EXPECT_EQ(rig.tracker.requests.load(), 2u);
        EXPECT_EQ(rig.tracker.rejectedBlocks.load(), 0u);
    }
}

TEST(BufferTracker, ReleaseZeroesTheFifoCountsAndTheFillHistoryButKeepsTheDeviceBlocksSeen)
{
    TrackerRig rig(withHostFrames(264));
    EqualClocks clocks{rig, 256 / rate};
    clocks.run(20);
    rig.device.release(nullptr);
    EXPECT_EQ(rig.tracker.fifo.writer.count.load(), 0u);
    EXPECT_EQ(rig.tracker.fifo.reader.count.load(), 0u);
    EXPECT_EQ(rig.tracker.fillHistory.written(), 0u);
    EXPECT_EQ(rig.tracker.deviceTimes.written(), static_cast<std::size_t>(clocks.deviceBlocks));
    EXPECT_FALSE(rig.tracker.out.prepared.load());

    rig.tracker.resetFifoCounts();
    EXPECT_EQ(rig.tracker.deviceTimes.written(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Parameters and messages

TEST(BufferTracker, RatesCrossOnlyDownstreamAndTheBlockLengthsStayIndependent)
{
    TrackerRig rig(withHostFrames(300));
    EXPECT_EQ(rig.tracker.out.fs, rate);
    EXPECT_EQ(rig.host.nch, 3);
    EXPECT_EQ(rig.tracker.in.n, 192);
    EXPECT_EQ(rig.tracker.out.n, 300);

    rig.host.setFs(47000.0, nullptr);
    EXPECT_EQ(rig.tracker.in.fs, rate) << "a rate never travels from out to in";
    rig.device.setFs(44100.0, nullptr);
    EXPECT_EQ(rig.host.fs, 44100.0);
}

TEST(BufferTracker, TimeStampsAndRequestsStopAtTheTracker)
{
    TrackerRig rig(withHostFrames(264));
    SpyNode upstream, downstream;
    AudioNodeBase::link(upstream, rig.tracker.in);
    AudioNodeBase::link(rig.tracker.out, downstream);
    EqualClocks clocks{rig, 256 / rate};
    clocks.run(10);
    EXPECT_EQ(downstream.count("timestamp"), 0u);
    EXPECT_EQ(upstream.count("requestAudio"), 0u);
    EXPECT_EQ(downstream.count("audio"), 10u);
}

// ---------------------------------------------------------------------------------------------
// Steady state

TEST(BufferTracker, WithEqualClocksTheOutputIsTheDeviceStreamAndNoRateIsAnnounced)
{
    for (int hostFrames : {97, 256, 1024}) {
        SCOPED_TRACE(hostFrames);
        TrackerRig rig(withHostFrames(hostFrames + 8));
        EqualClocks clocks{rig, hostFrames / rate};
        const int requests = 4 * static_cast<int>(rate / hostFrames);  // 4 s: the FIFO wraps ten times
        clocks.run(requests / 2);
        rig.host.resetCounts();
        double previousTarget = rig.tracker.targetPosition;
        for (int i = 0; i < requests / 2; ++i) {
            clocks.step();
            ASSERT_NEAR(rig.tracker.targetPosition - previousTarget, hostFrames, 1e-6);
            previousTarget = rig.tracker.targetPosition;
        }
        EXPECT_EQ(rig.host.skips + rig.host.repeats, 0u);
        EXPECT_EQ(rig.host.corruptFrames, 0u);
        EXPECT_NEAR(static_cast<double>(rig.host.frames), static_cast<double>(requests / 2 * hostFrames), 1.0);
        EXPECT_LT(worstRateError(rig.host.rates, rate), 1e-9) << "the announced rate is the device rate";
        EXPECT_EQ(rig.clock.waits, 0u);
        EXPECT_GT(rig.tracker.fillHistory.load(rig.tracker.fillHistory.written() - 1), 0);
    }
}

// Hosts may vary their blocks from call to call; the host clock is what the requests' lengths
// add up to. Counted as requests times the first length, it ran at the first block's pace: the
// reader ran ahead of the data, came up short and skipped on nearly every request.
TEST(BufferTracker, WhenTheHostVariesItsBlocksTheOutputIsStillTheDeviceStreamAtTheDeviceRate)
{
    for (const int largest : {256, 1024}) {
        SCOPED_TRACE(largest);
        TrackerRig rig(withHostFrames(largest + 8));
        std::mt19937 random(11);
        std::uniform_int_distribution<int> length(1, largest);
        std::int64_t deviceBlocks = 0, hostFrames = 0;
        const auto step = [&](int frames) {
            const double now = static_cast<double>(hostFrames + frames) / rate + 0.5e-3;
            for (; static_cast<double>(deviceBlocks + 1) * rig.devicePeriod() <= now; ++deviceBlocks)
                rig.pushDeviceBlock(static_cast<double>(deviceBlocks + 1) * rig.devicePeriod());
            rig.request(now, frames / rate);
            hostFrames += frames;
        };
        step(largest);  // the host period latched: the largest block, as the harness starts
        while (hostFrames < static_cast<std::int64_t>(2.0 * rate)) step(length(random));
        rig.host.resetCounts();
        rig.host.rates.clear();
        const std::int64_t from = hostFrames;
        while (hostFrames < static_cast<std::int64_t>(4.0 * rate)) step(length(random));
        EXPECT_EQ(rig.host.skips + rig.host.repeats, 0u);
        EXPECT_EQ(rig.tracker.discontinuities.load(), 0u);
        EXPECT_NEAR(static_cast<double>(rig.host.frames), static_cast<double>(hostFrames - from), 2.0);
        // Within rounding of the summed lengths (1-frame requests last 21 µs).
        EXPECT_LT(worstRateError(rig.host.rates, rate), 1e-6) << "the announced rate is the device rate";
    }
}

TEST(BufferTracker, ARequestBeforeAnyDeviceBlockPushesNothingAndCountsARequest)
{
    TrackerRig rig(withHostFrames(264));
    rig.request(0.0, 256 / rate);
    EXPECT_EQ(rig.host.blocks, 0u);
    EXPECT_EQ(rig.tracker.requests.load(), 1u);
    EXPECT_EQ(rig.tracker.hostPeriod.load(), 256 / rate);
    EXPECT_FALSE(rig.tracker.getLatency().has_value());
}

TEST(BufferTracker, TheLatencyIsUnknownUntilTheLagWindowIsFullThenItIsTheOffset)
{
    TrackerRig rig(withHostFrames(264, 0.002));
    EqualClocks clocks{rig, 256 / rate};
    rig.pushDeviceBlock(0.0);
    ++clocks.deviceBlocks;
    clocks.run(254);  // 254 lag values
    EXPECT_FALSE(rig.tracker.getLatency().has_value());
    clocks.step();
    ASSERT_TRUE(rig.tracker.getLatency().has_value());
    EXPECT_EQ(*rig.tracker.getLatency(), 0.002);

    rig.tracker.resetTimers();
    EXPECT_FALSE(rig.tracker.getLatency().has_value());
    clocks.run(255);
    EXPECT_TRUE(rig.tracker.getLatency().has_value());
}

// ---------------------------------------------------------------------------------------------
// The estimate and the announced rate

TEST(BufferTracker, AComputedRateBeyondOnePercentIsAnnouncedAsTheNearerBound)
{
    struct Case {
        double offsetChange;  // seconds added to the latency offset before one request
        double announced;     // the rate that request announces
    };
    const double hostSeconds = 256 / rate;
    const Case cases[] = {
        {+0.01, 0.99 * rate},                               // the target moves 480 frames back
        {-0.01, 1.01 * rate},                               // ... or forward
        {+1.0e-5, (256 - 1.0e-5 * rate) / hostSeconds},     // 0.48 frames less: within the range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offsetChange);
        TrackerRig rig(withHostFrames(264, 0.02));
        EqualClocks clocks{rig, hostSeconds};
        clocks.run(300);
        rig.tracker.latencyOffset += c.offsetChange;
        clocks.step();
        EXPECT_NEAR(rig.host.fs, c.announced, 1e-6);
        clocks.step();  // the target moves by one host block again
        EXPECT_NEAR(rig.host.fs, rate, 1e-6);
    }
}

TEST(BufferTracker, ALagJumpBeyondOneAndAHalfHostBlocksIsTakenAtOnceSmallerChangesAreSlewLimited)
{
    struct Case {
        double devicePause;  // seconds by which the device stream falls back once
        bool jumps;
    };
    const double hostSeconds = 256 / rate;
    for (const Case& c : {Case{0.002, false}, Case{0.02, true}}) {
        SCOPED_TRACE(c.devicePause);
        // An offset large enough that the pause does not starve the host.
        TrackerRig rig(withHostFrames(264, 0.05));
        EqualClocks clocks{rig, hostSeconds};
        clocks.run(400);
        const double maxStep = rig.tracker.maxStep;
        const double jumpThreshold = rig.tracker.jumpThreshold;
        EXPECT_NEAR(maxStep, rig.tracker.slewPerSecond * hostSeconds, 1e-18);
        EXPECT_NEAR(jumpThreshold, 1.5 * 264 / rate, 1e-15);

        clocks.deviceShift = c.devicePause;
        double previous = latestLatency(rig.tracker);
        std::size_t jumps = 0;
        for (int i = 0; i < 600; ++i) {
            clocks.step();
            const double latency = latestLatency(rig.tracker);
            const double change = std::abs(latency - previous);
            if (change > maxStep * (1 + 1e-9)) {
                ++jumps;
                // A jump lands exactly on the raw lag of this request.
                const std::size_t k = rig.tracker.quantileHistory.written() - 3;
                const double raw = 2 * rig.tracker.quantileHistory.load(k + 2) -
                                   rig.tracker.quantileHistory.load(k + 1);
                EXPECT_DOUBLE_EQ(latency - rig.tracker.latencyOffset, raw);
                EXPECT_GT(change, jumpThreshold / 2);
            }
            previous = latency;
        }
        EXPECT_EQ(jumps > 0, c.jumps) << jumps << " jumps";
        EXPECT_EQ(rig.clock.waits, 0u);
    }
}

TEST(BufferTracker, ResetTimersAnnouncesTheDeviceRateOnlyWhenTheOutRateDiffers)
{
    for (bool differs : {false, true}) {
        SCOPED_TRACE(differs);
        TrackerRig rig(withHostFrames(264));
        EqualClocks clocks{rig, 256 / rate};
        clocks.run(300);
        rig.host.setFs(differs ? 47000.0 : rate, nullptr);
        rig.host.rates.clear();
        rig.tracker.resetTimers();
        EXPECT_EQ(rig.tracker.requests.load(), 0u);
        EXPECT_EQ(rig.tracker.hostPeriod.load(), 0.0);
        EXPECT_EQ(rig.tracker.latencyEstimate, DBL_MAX);
        EXPECT_EQ(rig.tracker.quantileHistory.written(), 0u);
        EXPECT_EQ(rig.tracker.latencyHistory.written(), 0u);
        EXPECT_EQ(rig.tracker.lagQuantiles.size(), 0u);
        ASSERT_EQ(rig.host.rates.size(), differs ? 1u : 0u);
        if (differs) {
            EXPECT_EQ(rig.host.rates[0], rate);
        }

        // Tracking starts afresh, without a rate step from the old target.
        rig.host.resetCounts();
        clocks.run(300);
        EXPECT_LT(worstRateError(rig.host.rates, rate), 1e-9);
        EXPECT_EQ(rig.host.corruptFrames, 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Failures: dropped blocks, late data, overrun, malformed blocks

TEST(BufferTracker, DropOutputAnswersTheNextRequestsWithNothingAndDoesNotCountThem)
{
    TrackerRig rig(withHostFrames(264));
    EqualClocks clocks{rig, 256 / rate};
    clocks.run(10);
    const std::size_t blocks = rig.host.blocks;
    rig.tracker.dropOutput = 2;
    clocks.run(3);
    EXPECT_EQ(rig.host.blocks, blocks + 1);
    EXPECT_EQ(rig.tracker.requests.load(), 11u);
    EXPECT_EQ(rig.tracker.dropOutput.load(), 0);
}

TEST(BufferTracker, DropInputLosesTheNextDeviceBlockAndStoresSilenceInItsPlace)
{
    // Its time stamp was counted, so its frames are too: the next block lands where the
    // targets expect it.
    TrackerRig rig(withHostFrames(264));
    rig.pushDeviceBlock(0.0);
    rig.tracker.dropInput = 1;
    rig.pushDeviceBlock(0.004);
    EXPECT_EQ(rig.tracker.fifo.writer.count.load(), 2u * 192u * 3u);
    EXPECT_EQ(rig.tracker.silencedFrames.load(), 192u);
    const auto& fifo = rig.tracker.fifo.writer.storage;
    EXPECT_TRUE(std::all_of(fifo.begin() + 192 * 3, fifo.begin() + 2 * 192 * 3, [](float v) { return v == 0.0f; }));
    rig.pushDeviceBlock(0.008);
    EXPECT_EQ(rig.tracker.fifo.writer.count.load(), 3u * 192u * 3u);
    EXPECT_EQ(fifo[2 * 192 * 3 + 2], frameSample(2 * 192, 2));
    EXPECT_EQ(rig.tracker.dropInput.load(), 0);
    EXPECT_EQ(rig.tracker.rejectedBlocks.load(), 0u);
}

TEST(BufferTracker, WhenDeviceBlocksStopRequestsWaitHalfAPeriodDrainTheFifoAndKeepTheTrackingForTheirReturn)
{
    // The host side jumps to its target past the blocks that did not come; that is no overrun
    // (no sample is overwritten), and the lag statistics stay valid for the device's return.
    const double hostSeconds = 256 / rate;
    TrackerRig rig(withHostFrames(264));
    EqualClocks clocks{rig, hostSeconds};
    clocks.run(300);
    ASSERT_EQ(rig.clock.waits, 0u);
    const std::int64_t lastDeviceFrame = rig.nextFrame - 1;
    clocks.deviceStopped = true;
    for (int i = 0; i < 200; ++i) {
        const std::size_t waits = rig.clock.waits;
        const TimePoint now = at(clocks.nextHostTime());
        clocks.step();
        if (rig.tracker.hostPeriod.load() == 0.0) std::printf("restart at %d\n", i);
        if (rig.clock.waits > waits) {
            const auto waited = std::chrono::duration<double>(rig.clock.lastDeadline - now).count();
            EXPECT_NEAR(waited, hostSeconds / 2, 1e-8);
            EXPECT_EQ(rig.tracker.latencyEstimate, DBL_MAX) << "a late request unsets the estimate";
        }
        EXPECT_LE(rig.host.lastFrame, lastDeviceFrame) << "only frames the device wrote";
    }
    EXPECT_EQ(rig.host.lastFrame, lastDeviceFrame) << "the FIFO drained";
    EXPECT_EQ(rig.host.lastFrames, 0u);
    EXPECT_EQ(rig.tracker.requests.load(), 500u);

    // The device returns, its stream a second late: the output goes on from about its next
    // frame, and after the step in the lag without a further glitch.
    clocks.deviceStopped = false;
    clocks.deviceShift = clocks.nextHostTime() - clocks.nextDeviceTime();
    rig.host.resetCounts();
    clocks.run(300);
    EXPECT_LE(rig.host.skippedFrames + rig.host.repeatedFrames, 2 * 256);
    rig.host.resetCounts();
    clocks.run(300);
    EXPECT_EQ(rig.host.frames, 300u * 256u);
    EXPECT_EQ(rig.host.skips + rig.host.repeats + rig.host.corruptFrames, 0u)
        << rig.host.skippedFrames << " frames skipped, " << rig.host.repeatedFrames << " repeated";
}

// With fades on (the ambisonic device chains), the host side never steps: a slow sine through
// device blocks that come late (the reader skips what it could not wait for) and a break marked
// in the device's stream comes out without a step, the break as a dip to
// silence for one device block. Without fades the late blocks leave a step, a splice of the
// sine.
TEST(BufferTracker, WithFadesNeitherLateDataNorABreakStepsTheStream)
{
    for (const bool fades : {true, false}) {
        SCOPED_TRACE(fades ? "fades" : "no fades");
        RigSettings settings;
        settings.channels = 2;
        TrackerRig rig(settings);
        rig.tracker.fadeAtDiscontinuities = fades;
        const double w = 2.0 * std::numbers::pi * 50.0 / 48000.0;
        std::vector<float> block(192 * 2);
        std::int64_t frame = 0;
        const auto pushBlock = [&](double t) {
            for (std::size_t f = 0; f < 192; ++f, ++frame)
                for (std::size_t c = 0; c < 2; ++c) block[f * 2 + c] = static_cast<float>(std::sin(w * static_cast<double>(frame) + c));
            rig.device.timestamp(at(t), nullptr);
            rig.device.audio({block.data(), {192, 2}}, nullptr);
        };
        std::vector<float> stream;
        const double hostPeriod = 256.0 / 48000.0;
        int k = 0;
        for (int j = 0; j < 600; ++j) {
            const double t = (j + 1) * hostPeriod + 0.0005;
            // Device blocks every 4 ms; from 1.5 s to 1.53 s late, all at once at its end.
            for (; (k + 1) * 0.004 <= t; ++k) {
                const double due = (k + 1) * 0.004;
                if (due >= 1.5 && due < 1.53 && t < 1.53) break;
                pushBlock(std::max(due, due >= 1.5 && due < 1.53 ? 1.53 : due));
            }
            if (j == 400) rig.device.streamBreak(nullptr);
            rig.request(t, hostPeriod);
            const mtrixref<float, 2> out = rig.host.block;
            stream.insert(stream.end(), out.data, out.data + out.size());
        }
        const float fadeStep = 1.0f / static_cast<float>(gapFadeSeconds * 48000.0);
        float largest = 0.0f;
        std::size_t zeros = 0, longestZeros = 0;
        for (std::size_t i = 2 * 48000; i < stream.size(); i += 2) {  // from 1 s on, channel 0
            largest = std::max(largest, std::abs(stream[i] - stream[i - 2]));
            zeros = stream[i] == 0.0f ? zeros + 1 : 0;
            longestZeros = std::max(longestZeros, zeros);
        }
        EXPECT_EQ(rig.tracker.breaks.written(), 1u);
        if (!fades) {
            EXPECT_GT(largest, 0.1f) << "the fixture splices the sine";
            continue;
        }
        // A read cut short by late data fades over what it has (40 frames here), steeper than a
        // whole fade but no step.
        EXPECT_LE(largest, 0.05f);
        EXPECT_GT(largest, fadeStep) << "the fades show";
        EXPECT_GE(longestZeros, 192u) << "the break: one device block of silence";
        EXPECT_GE(rig.tracker.discontinuities.load(), 1u);
    }
}

// A break marked while the reader is already within a fade of the device's newest frame (a
// device that came late, a reader close behind it): the frames up to the reader went out whole,
// so the fade-out starts whole at the first frame not delivered, and reaches silence at the mark,
// or a sixteenth of a fade past it when fewer frames are left (down to none: a reader that had
// caught up with the device). Starting the fade part-way down, or the silence right at the reader, would be
// a step. The latency offset sets how many frames are left at each mark.
TEST(BufferTracker, ABreakMarkedJustAheadOfTheReaderFadesOutFromTheFirstFrameNotDelivered)
{
    struct Case {
        double latencyOffset, lateBy;
    };
    for (const auto [latencyOffset, lateBy] : {Case{0.0, 0.0043}, Case{-0.0008, 0.0043}, Case{-0.0009, 0.0043}}) {
        SCOPED_TRACE(testing::Message() << "latency offset " << latencyOffset << ", late by " << lateBy);
        RigSettings settings;
        settings.channels = 2;
        settings.latencyOffset = latencyOffset;
        TrackerRig rig(settings);
        rig.tracker.fadeAtDiscontinuities = true;
        const auto fadeFrames = static_cast<std::int64_t>(gapFadeSeconds * 48000.0);
        std::vector<float> block(192 * 2, 0.5f);
        const auto frameCount = [&](const std::atomic<std::size_t>& count) { return static_cast<std::int64_t>(count.load() / 2); };
        const double hostPeriod = 256.0 / 48000.0;
        std::vector<std::int64_t> leftAtBreak;
        std::vector<float> stream;
        std::int64_t k = 0;
        for (int j = 0; j < 1200; ++j) {
            const double t = (j + 1) * hostPeriod + 0.0005;
            // From 1 s on, every second device block comes 4.3 ms late, just before the request
            // that reads it (4 ms periods, host requests every 5.33 ms): the reader then ends a
            // few frames short of the newest one, and the late block's callback marks a break.
            for (; (k + 1) * 0.004 <= t; ++k) {
                const double due = (k + 1) * 0.004;
                const bool late = due > 1.0 && k % 2 == 0;
                if (late && due + lateBy > t) break;
                const std::int64_t left = frameCount(rig.tracker.fifo.writer.count) - frameCount(rig.tracker.fifo.reader.count);
                if (late && left >= 0 && left < fadeFrames) {
                    rig.device.streamBreak(nullptr);
                    leftAtBreak.push_back(left);
                }
                rig.device.timestamp(at(due + (late ? lateBy : 0.0)), nullptr);
                rig.device.audio({block.data(), {192, 2}}, nullptr);
            }
            rig.request(t, hostPeriod);
            const mtrixref<float, 2> out = rig.host.block;
            stream.insert(stream.end(), out.data, out.data + out.size());
        }
        ASSERT_FALSE(leftAtBreak.empty()) << "the fixture marks breaks close ahead of the reader";
        // The fade falls by 0.5 / left per frame over the frames left before a mark, by 0.5 over
        // a sixteenth of a fade when fewer are left; a fade restarted part-way down would fall by
        // 0.5 · (1 − left / fadeFrames) at once, silence at the reader by 0.5.
        const std::int64_t fewestLeft = *std::min_element(leftAtBreak.begin(), leftAtBreak.end());
        float largest = 0.0f;
        for (std::size_t i = 2 * 48000; i < stream.size(); i += 2) largest = std::max(largest, stream[i - 2] - stream[i]);
        EXPECT_LE(largest, 0.5f / static_cast<float>(std::max(fewestLeft, fadeFrames / 16)) + 1e-6f)
            << leftAtBreak.size() << " breaks, fewest frames left " << fewestLeft;
    }
}

// With fades on, a device that stops (while the host keeps asking) leaves one fade-out and then
// silence, whether the host's requests keep their pace or come bunched after a late start. Each
// fresh estimate moves the target back behind frames already delivered: going back there would
// play the stream's end again, a faded piece every other request, for as long as the device stays
// away.
TEST(BufferTracker, WhenTheDeviceStopsTheStreamFadesOutOnceAndStaysSilentInsteadOfReplayingItsEnd)
{
    struct Case {
        const char* name;
        double hostLateUntil;  // host requests due before this come all at once at it (0: none)
    };
    constexpr int deviceFrames = 192;
    for (const Case& c : {Case{"host on time", 0.0}, Case{"host late with the device", 1.3}}) {
        SCOPED_TRACE(c.name);
        for (int phase = 0; phase < 8; ++phase) {
            SCOPED_TRACE(testing::Message() << "device stops at 1 s + " << phase << " ms");
            RigSettings settings;
            settings.channels = 2;
            settings.deviceFrames = deviceFrames;
            TrackerRig rig(settings);
            rig.tracker.fadeAtDiscontinuities = true;
            std::vector<float> block(static_cast<std::size_t>(deviceFrames) * 2, 0.5f);
            const double devicePeriod = deviceFrames / 48000.0;
            const double hostPeriod = 256.0 / 48000.0;
            const double stop = 1.0 + 0.001 * phase;
            std::vector<float> stream;
            std::int64_t k = 0;
            for (int j = 0; (j + 1) * hostPeriod < 1.4; ++j) {
                const double due = (j + 1) * hostPeriod + 0.0005;
                const double t = due > stop && due < c.hostLateUntil ? c.hostLateUntil : due;
                for (; (k + 1) * devicePeriod <= std::min(t, stop); ++k) {
                    rig.device.timestamp(at((k + 1) * devicePeriod), nullptr);
                    rig.device.audio({block.data(), {static_cast<std::size_t>(deviceFrames), 2}}, nullptr);
                }
                rig.request(t, hostPeriod);
                // What the host hears: the frames delivered, silence for those missing.
                const mtrixref<float, 2> out = rig.host.block;
                const std::size_t delivered = std::min(out.size(), rig.host.lastFrames * 2);
                stream.insert(stream.end(), out.data, out.data + delivered);
                stream.resize(stream.size() + 256 * 2 - delivered, 0.0f);
            }
            // Channel 0 from 0.5 s on: one stretch of sound, then silence for good.
            std::size_t soundAfterSilence = 0;
            bool silenceSeen = false;
            float largestStep = 0.0f;
            for (std::size_t i = 48000; i < stream.size(); i += 2) {
                largestStep = std::max(largestStep, std::abs(stream[i] - stream[i - 2]));
                if (stream[i] == 0.0f) silenceSeen = true;
                else if (silenceSeen) ++soundAfterSilence;
            }
            EXPECT_TRUE(silenceSeen);
            EXPECT_EQ(soundAfterSilence, 0u) << "the stream's end played again";
            EXPECT_LE(largestStep, 0.5f / 16.0f) << "the stream stopped on a step";
        }
    }
}

// A host that overslept while the device went on catches up with a burst of requests at one
// instant. Its lag rises by one host block per request while no device frame comes, and once the
// lag window holds only the burst, each fresh estimate (every other request) moves the target
// back: going back there would read the frames just delivered again, as a stutter of faded
// pieces for the rest of the burst. The frames go out once each, with or without fades.
TEST(BufferTracker, AHostCatchingUpWithABurstOfRequestsNeverReadsTheFramesItDeliveredAgain)
{
    constexpr int hostFrames = 64;
    const double hostPeriod = hostFrames / rate;
    for (const bool fades : {false, true})
        for (const double stall : {0.2, 0.3}) {
            SCOPED_TRACE(testing::Message() << (fades ? "fades" : "no fades") << ", host late by " << stall << " s");
            TrackerRig rig(withHostFrames(hostFrames + 3));  // three frames of headroom, as in the chains
            rig.tracker.fadeAtDiscontinuities = fades;
            const double stallStart = 1.0, stallEnd = stallStart + stall;
            std::int64_t k = 0;
            std::uint64_t jumpsBefore = 0;
            for (int j = 0; (j + 1) * hostPeriod < 2.0; ++j) {
                const double due = (j + 1) * hostPeriod + 0.0005;
                const bool inStall = due >= stallStart && due < stallEnd;
                const double t = inStall ? stallEnd : due;
                for (; (k + 1) * rig.devicePeriod() <= t; ++k) rig.pushDeviceBlock((k + 1) * rig.devicePeriod());
                if (due < stallStart) {
                    rig.host.resetCounts();
                    jumpsBefore = rig.tracker.discontinuities.load();
                }
                rig.request(t, hostPeriod);
            }
            if (!fades) {  // faded frames no longer name their index
                EXPECT_EQ(rig.host.repeats, 0u) << rig.host.repeatedFrames << " frames delivered again";
                EXPECT_EQ(rig.host.corruptFrames, 0u);
            }
            // One jump ahead to the device's newest frames where the lag window forgets the
            // frames before the stall, and a few on the way: not one every other request.
            EXPECT_LE(rig.tracker.discontinuities.load() - jumpsBefore, 6u);
        }
}

TEST(BufferTracker, AnOverrunRestartsWithoutAnnouncingARateStep)
{
    const double hostSeconds = 256 / rate;
    TrackerRig rig(withHostFrames(264));
    EqualClocks clocks{rig, hostSeconds};
    clocks.run(300);
    rig.host.rates.clear();
    // The host stalls while the device delivers more than the FIFO holds.
    const double now = clocks.nextHostTime();
    for (int i = 0; i < 101; ++i) rig.pushDeviceBlock(now);
    clocks.deviceShift = now - clocks.nextDeviceTime() + rig.devicePeriod();
    clocks.step();
    EXPECT_EQ(rig.tracker.hostPeriod.load(), 0.0) << "restarted";
    EXPECT_EQ(rig.host.lastFrames, 0u);
    // Neither the restarting request nor the next one derives a rate from the old target.
    clocks.run(300);
    EXPECT_LT(worstRateError(rig.host.rates, rate), 1e-9);
    rig.host.resetCounts();
    clocks.run(100);
    EXPECT_EQ(rig.host.skips + rig.host.repeats + rig.host.corruptFrames, 0u);
}

// A device held back for a long stall, then delivering the held blocks at once: the lag of the
// stall sets the estimate afresh (now and when the lag window forgets it again), and the target
// jumps by up to the stall. The host side must jump with it, not read the way there three frames
// of headroom at a time (seconds behind the target, until the FIFO overruns), and a jump is no
// measure of the device clock: the rate announced stays the device's, for the resampler behind.
TEST(BufferTracker, AfterALongDeviceStallTheHostSideJumpsWithTheTargetAndAnnouncesNoRateStep)
{
    const double hostSeconds = 256 / rate;
    for (const double stallSeconds : {0.1, 0.3}) {
        SCOPED_TRACE(testing::Message() << stallSeconds << " s stall");
        TrackerRig rig(withHostFrames(259, 0.002));  // three frames of headroom, as in the chains
        EqualClocks clocks{rig, hostSeconds};
        clocks.run(400);
        rig.host.rates.clear();

        clocks.deviceStopped = true;
        const double resume = clocks.nextHostTime() + stallSeconds;
        while (clocks.nextHostTime() < resume) clocks.step();
        while (clocks.nextDeviceTime() <= resume) {  // held back, delivered at once
            rig.pushDeviceBlock(resume);
            ++clocks.deviceBlocks;
        }
        clocks.deviceStopped = false;

        std::int64_t worstBehind = 0;
        for (int i = 0; i < 600; ++i) {  // 3.2 s: well past the lag window's memory of the stall
            clocks.step();
            const auto reader = static_cast<std::int64_t>(rig.tracker.fifo.reader.count.load()) / 3;
            worstBehind = std::max(worstBehind, static_cast<std::int64_t>(std::ceil(rig.tracker.targetPosition)) - reader);
        }
        EXPECT_LE(worstBehind, 8) << "frames between the host side and its target";
        EXPECT_LT(worstRateError(rig.host.rates, rate), 1e-3) << "a rate step announced";
    }
}

TEST(BufferTracker, DeviceBlocksOfTheWrongWidthOrLargerThanTheFifoAreRejectedCountedAndStoredAsSilence)
{
    // The silence covers the block's frames, but never more than the one device block its
    // time stamp stands for.
    struct Case {
        const char* name;
        std::size_t frames, channels, silentFrames;
    };
    const Case cases[] = {{"two channels", 192, 2, 192},
                          {"84 channels, short", 100, 84, 100},
                          {"beyond the FIFO", 100 * 192 + 1, 3, 192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRig rig(withHostFrames(264));
        rig.pushDeviceBlock(0.0);
        rig.device.timestamp(at(0.004), nullptr);
        rig.pushFrames(c.frames, c.channels);
        EXPECT_EQ(rig.tracker.rejectedBlocks.load(), 1u);
        EXPECT_EQ(rig.tracker.silencedFrames.load(), c.silentFrames);
        const std::size_t stored = (192u + c.silentFrames) * 3u;
        EXPECT_EQ(rig.tracker.fifo.writer.count.load(), stored);
        // A block of odd length but the right width is stored.
        rig.pushFrames(77, 3);
        EXPECT_EQ(rig.tracker.fifo.writer.count.load(), stored + 77u * 3u);
    }
}

TEST(BufferTracker, RequestsOfNoFiniteOrAnOutOfRangeLengthAreAnsweredWithNothingAndCounted)
{
    // A host rate of 0 makes a bridge ask for frames / 0 seconds.
    const double lengths[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.0, -256 / rate, 0.41, 1e300, 256.0 / 0.0};
    TrackerRig rig(withHostFrames(264));
    EqualClocks clocks{rig, 256 / rate};
    clocks.run(300);
    const std::size_t blocks = rig.host.blocks;
    const std::uint64_t requests = rig.tracker.requests.load();
    for (double seconds : lengths) {
        SCOPED_TRACE(seconds);
        rig.request(clocks.nextHostTime(), seconds);
        EXPECT_EQ(rig.host.blocks, blocks) << "nothing pushed";
        EXPECT_EQ(rig.tracker.requests.load(), requests) << "not counted as a request";
    }
    EXPECT_EQ(rig.tracker.rejectedRequests.load(), std::size(lengths));

    // Nor is such a length latched as the host period after a restart.
    rig.tracker.resetTimers();
    for (double seconds : lengths) rig.request(clocks.nextHostTime(), seconds);
    EXPECT_EQ(rig.tracker.hostPeriod.load(), 0.0);
    rig.host.resetCounts();
    clocks.run(300);
    EXPECT_EQ(rig.tracker.hostPeriod.load(), 256 / rate);
    EXPECT_GT(rig.host.frames, 0u);
    EXPECT_EQ(rig.host.corruptFrames, 0u);
}

TEST(BufferTracker, TheAudioPathsAllocateNothing)
{
    const double hostSeconds = 97 / rate;
    TrackerRig rig(withHostFrames(105));
    EqualClocks clocks{rig, hostSeconds};
    EXPECT_NO_ALLOCATION({
        clocks.run(400);                  // start-up and steady state
        clocks.deviceStopped = true;      // late data, waits and, a FIFO later, a restart
        clocks.run(250);
        clocks.deviceStopped = false;
        clocks.deviceShift = clocks.nextHostTime() - clocks.nextDeviceTime();
        clocks.run(50);
        rig.tracker.dropInput = 1;
        rig.tracker.dropOutput = 1;
        clocks.run(5);
    });
    EXPECT_GT(rig.clock.waits, 0u);
    EXPECT_GT(rig.host.frames, 0u);
}

}  // namespace
}  // namespace tavrin::test
