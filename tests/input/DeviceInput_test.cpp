// The device input's core against a fake device: negotiation, re-blocking of any period into
// n-frame blocks with one time stamp each, channel mapping, the stall rule on a manual clock,
// start-up refusals and the task-pool log.

#include "DeviceRig.h"
#include "support/AllocationCounter.h"
#include "support/TrackerRig.h"

#include "graph/AudioSink.h"
#include "graph/AudioSource.h"
#include "input/StallRule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

// Every frame of the log is the stream's frame of the same index, blocks are n frames of 84
// channels each preceded by one stamp, and the stamp is the time of the callback that completed
// the block (the rig's callbacks come as each period's last frame arrives), when its data became
// readable: never earlier.
void expectExactBlocks(const Rig& rig, int n)
{
    const auto& log = rig.log;
    const std::size_t blocks = static_cast<std::size_t>(rig.signal.position / n);
    ASSERT_EQ(log.blockFrames.size(), blocks);
    ASSERT_EQ(log.stamps.size(), blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        EXPECT_EQ(log.blockFrames[b], static_cast<std::size_t>(n));
        EXPECT_EQ(log.blockChannels[b], 84u);
        EXPECT_EQ(log.stampsBeforeBlock[b], 1u);
        const double lastFrameArrived = static_cast<double>((b + 1) * static_cast<std::size_t>(n)) / 48000.0;
        const auto completing = std::lower_bound(rig.callbackTimes.begin(), rig.callbackTimes.end(), lastFrameArrived - 1e-12);
        ASSERT_NE(completing, rig.callbackTimes.end());
        EXPECT_NEAR(std::chrono::duration<double>(log.stamps[b] - at(*completing)).count(), 0.0, 1e-8)
            << "block " << b;
    }
    std::size_t wrong = 0;
    for (std::size_t f = 0; f < blocks * static_cast<std::size_t>(n); ++f)
        for (std::size_t c = 0; c < 84; ++c)
            if (log.at(f, c) != frameSample(static_cast<std::int64_t>(f), c)) ++wrong;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(rig.device.droppedPeriods(), 0u);
}

TEST(DeviceInputReblocking, AnyPeriodArrivesAsExactNFrameBlocksWithOneStampEachAndTheRemainderCarried)
{
    for (const int period : {64, 128, 191, 192, 256, 2048}) {
        SCOPED_TRACE(period);
        Rig rig;
        for (int i = 0; i < 25; ++i) rig.period(period);
        expectExactBlocks(rig, 192);
    }
}

TEST(DeviceInputReblocking, APeriodChangingAtRunTimeStillGivesExactBlocks)
{
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> periods(1, 2500);
    Rig rig;
    for (int i = 0; i < 60; ++i) rig.period(i % 7 == 0 ? 192 : periods(random));
    expectExactBlocks(rig, 192);
}

TEST(DeviceInputReblocking, StampsNeverGoBackWhenALateCallbackIsFollowedByAPromptOne)
{
    Rig rig;
    rig.period(256);
    // The second period comes 6 ms late, the third on time: its first block ended before the
    // late callback's time.
    const auto* late = rig.signal.next(256);
    rig.clock.set(at(512.0 / 48000.0 + 0.006));
    rig.device.deviceCallback(late, 84, 256);
    rig.period(256);
    ASSERT_EQ(rig.log.stamps.size(), 4u);
    for (std::size_t b = 1; b < rig.log.stamps.size(); ++b) EXPECT_GE(rig.log.stamps[b], rig.log.stamps[b - 1]);
}

// A callback that comes more than three quarters of a period after its place on the device's
// grid of periods followed a period the device may have lost: a stream break goes ahead of the
// callback's blocks and another ahead of the next callback's (a server running its clients a
// cycle behind hands the late cycle a stale period), which stay whole, stamped and in order.
// Callbacks that only jitter about the grid, even by more than half a period from one to the
// next, mark nothing, and the periods that come bunched behind a late one mark nothing more than
// that. The period is the callback's, whatever the block.
TEST(DeviceInputBreaks, ACallbackMostOfAPeriodBehindItsPlaceMarksBreaksAheadOfItsBlocksAndTheNextCallbacksJitterNone)
{
    struct Case {
        const char* name;
        int period;
        // Lateness of each of 12 callbacks after 6 on time, in periods (the frames are all there).
        std::vector<double> lateInPeriods;
        std::size_t breakBefore;  // index of the callback the break precedes; npos: no break
    };
    constexpr std::size_t none = std::string::npos;
    const std::vector<double> jitter{0.0, 0.7, 0.0, 0.7, 0.1, 0.6, 0.0, 0.7, 0.2, 0.0, 0.7, 0.0};
    const std::vector<double> onTime(12, 0.0);
    const auto lateAt = [](std::size_t k, double late) {
        std::vector<double> v(12, 0.0);
        v[k] = late;
        return v;
    };
    const std::vector<Case> cases{
        {"on time", 256, onTime, none},
        {"0.6 late", 256, lateAt(3, 0.6), none},
        {"0.8 late", 256, lateAt(3, 0.8), 3},
        {"0.8 late, short periods", 128, lateAt(3, 0.8), 3},
        {"0.6 late, long periods", 2048, lateAt(3, 0.6), none},
        {"0.8 late, long periods", 2048, lateAt(3, 0.8), 3},
        {"jitter of 0.7 periods", 256, jitter, none},
        // Three periods late, then the two held back come at once, then on time again.
        {"late and bunched", 256, {0.0, 0.0, 3.0, 2.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (int i = 0; i < 6; ++i) rig.period(c.period);
        const double unit = c.period / 48000.0;
        std::vector<std::size_t> callbackStarts;
        for (const double late : c.lateInPeriods) {
            callbackStarts.push_back(rig.log.blockFrames.size());
            const auto* frames = rig.signal.next(c.period);
            rig.clock.set(at(static_cast<double>(rig.signal.position) / 48000.0 + late * unit));
            rig.device.deviceCallback(frames, 84, c.period);
        }

        const auto& frames = rig.log.blockFrames;
        EXPECT_EQ(rig.device.streamBreaks(), c.breakBefore == none ? 0u : 2u);
        const std::vector<std::size_t> expected =
            c.breakBefore == none ? std::vector<std::size_t>{}
                                  : std::vector{callbackStarts[c.breakBefore], callbackStarts[c.breakBefore + 1]};
        EXPECT_EQ(rig.log.breaksBeforeBlock, expected) << "ahead of the late callback's blocks and the next callback's";
        // The mark is no block: every block is whole and stamped once.
        EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](std::size_t n) { return n == 192u; }));
        EXPECT_TRUE(std::all_of(rig.log.stampsBeforeBlock.begin(), rig.log.stampsBeforeBlock.end(),
                                [](std::size_t n) { return n == 1u; }));
        // The frames themselves run on in order, none lost or repeated.
        std::size_t f = 0;
        for (std::size_t b = 0; b < frames.size(); ++b)
            for (std::size_t k = 0; k < frames[b]; ++k, ++f)
                ASSERT_EQ(rig.log.at(f, 1), frameSample(static_cast<std::int64_t>(f), 1)) << "frame " << f;
    }
}

TEST(DeviceInputReblocking, TheCallbackAllocatesNothing)
{
    Rig rig;
    rig.log.samples.reserve(1 << 22);
    rig.log.stamps.reserve(1000);
    rig.log.blockFrames.reserve(1000);
    rig.log.blockChannels.reserve(1000);
    rig.log.stampsBeforeBlock.reserve(1000);
    const auto* inputs = rig.signal.next(2048);
    EXPECT_NO_ALLOCATION(rig.device.deviceCallback(inputs, 84, 2048));
    EXPECT_EQ(rig.log.blockFrames.size(), 10u);
}

TEST(DeviceInputReblocking, ATaskPoolLogsEachCallbackAsBusyOnItsOwnRow)
{
    Rig rig;
    ParPool pool(16, 1);
    rig.device.pool = &pool;
    rig.period(256);
    std::vector<EventLog::event> events;
    ASSERT_EQ(pool.log.snapshot(events), 2u);
    EXPECT_EQ(events[0].kind, EventLog::busy);
    EXPECT_EQ(events[1].kind, EventLog::idle);
    EXPECT_EQ(events[0].thread, pool.nThreads);
}

TEST(DeviceInputReblocking, CallbacksWhileUnpreparedOnlyNoteTheirTime)
{
    Rig rig;
    rig.device.release(nullptr);
    rig.period(256);
    EXPECT_TRUE(rig.log.blockFrames.empty());
    EXPECT_EQ(rig.device.lastCallback.load(), at(256.0 / 48000.0));
}

TEST(DeviceInputReblocking, AnFftSizeReachingTheDeviceLeavesNothingToAssembleInto)
{
    Rig rig;
    rig.device.setFFTSize(8, 192, nullptr);  // a spectral buffer of 84 · 2 · 5 floats
    rig.device.prepare(nullptr);
    rig.period(2048);
    EXPECT_TRUE(rig.log.blockFrames.empty());
}

TEST(DeviceInputChannels, PackedInputsAreMappedThroughTheActiveChannelsAndTheMissingOnesZeroed)
{
    Rig rig;
    // Port 5 (channel 5) is not connected: the callback gets 83 inputs, packed.
    std::vector<int> active;
    for (int c = 0; c < 84; ++c)
        if (c != 5) active.push_back(c);
    auto info = rig.device.startInfo();
    info.inputChannels = active;
    rig.device.deviceAboutToStart(info);
    rig.period(192, active);
    ASSERT_EQ(rig.log.blockFrames.size(), 1u);
    for (std::size_t c = 0; c < 84; ++c)
        EXPECT_EQ(rig.log.at(7, c), c == 5 ? 0.0f : frameSample(7, c)) << "channel " << c;
    EXPECT_EQ(rig.device.incompletePeriods(), 1u);
}

TEST(DeviceInputChannels, AChannelThatStopsArrivingIsZeroedNotLeftStale)
{
    Rig rig;
    rig.period(192);
    rig.period(192, PlanarSignal::firstChannels(40));  // channels 40 to 83 missing
    ASSERT_EQ(rig.log.blockFrames.size(), 2u);
    for (std::size_t f = 192; f < 384; ++f)
        for (std::size_t c = 40; c < 84; ++c) ASSERT_EQ(rig.log.at(f, c), 0.0f);
    EXPECT_EQ(rig.device.incompletePeriods(), 1u);
}

TEST(DeviceInputChannels, ADeviceWith64ChannelsAnnounces84AndLeavesTheRestZero)
{
    ManualClock clock;
    FakeDevice device(clock, {48000.0}, 64);
    EXPECT_EQ(device.nch, 84);
    AudioSink port;
    BlockLog log;
    port.setFs(48000.0, nullptr);
    port.setN(192, nullptr);
    AudioNodeBase::link(port, log);
    device.link(port);
    EXPECT_EQ(port.nch, 84);
    device.prepare(nullptr);
    device.start();
    PlanarSignal signal(64);
    device.deviceCallback(signal.next(192), 64, 192);
    ASSERT_EQ(log.blockFrames.size(), 1u);
    for (std::size_t c = 0; c < 84; ++c) EXPECT_EQ(log.at(3, c), c < 64 ? frameSample(3, c) : 0.0f);
    EXPECT_TRUE(device.isStalled()) << "fewer than 84 channels is a fault";
}

TEST(DeviceInputNegotiation, RatesAndBlockLengthsFollowWhatTheDeviceOffers)
{
    struct Case {
        std::vector<double> offered;
        double asked;
        int presetN;
        double rate;
        int n;
        bool accepted;
    };
    const Case cases[] = {
        {{44100.0, 48000.0}, 47000.0, 0, 48000.0, 192, false},
        {{44100.0, 48000.0}, 48000.0, 0, 48000.0, 192, true},
        {{44100.0, 48000.0}, 44100.0, 0, 44100.0, 176, true},
        {{44100.0, 48000.0}, 46050.0, 0, 44100.0, 176, false},  // half-way: the first offered wins
        {{48000.0, 44100.0}, 46050.0, 0, 48000.0, 192, false},
        {{88200.0}, 96000.0, 0, 88200.0, 352, false},
        {{96000.0}, 96000.0, 0, 96000.0, 384, true},
        {{48000.0}, 48000.0, 256, 48000.0, 256, true},  // a block length already set stays
        {{}, 48000.0, 0, 0.0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        ManualClock clock;
        FakeDevice device(clock, c.offered);
        AudioSink sender;
        AudioNodeBase::link(sender, device);
        if (c.presetN != 0) device.setN(c.presetN, &sender);
        EXPECT_EQ(device.setFs(c.asked, &sender), c.accepted);
        EXPECT_EQ(device.fs, c.rate);
        EXPECT_EQ(device.n, c.n);
        // The sender learns the rate the device works with when it is refused.
        EXPECT_EQ(sender.fs, c.accepted ? 0.0 : c.rate);
    }
}

TEST(DeviceInputNegotiation, AnyChannelCountIsAnsweredWith84)
{
    ManualClock clock;
    FakeDevice device(clock);
    AudioSink sender;
    AudioNodeBase::link(sender, device);
    EXPECT_FALSE(device.setNch(64, &sender));
    EXPECT_EQ(device.nch, 84);
    EXPECT_EQ(sender.nch, 84);
    EXPECT_TRUE(device.setNch(84, &sender));
}

TEST(DeviceInputNegotiation, LinkingHandsThePortsParametersAndPreparedStateToTheDevice)
{
    ManualClock clock;
    FakeDevice device(clock);
    AudioSink port;
    port.setFs(48000.0, nullptr);
    port.setN(192, nullptr);
    port.prepare(nullptr);
    EXPECT_TRUE(device.link(port));
    EXPECT_FALSE(device.link(port));
    EXPECT_EQ(device.fs, 48000.0);
    EXPECT_EQ(device.n, 192);
    EXPECT_TRUE(device.prepared);
    EXPECT_EQ(device.buffer.size(), 192u * 84u);
    device.unlink(port);
    EXPECT_TRUE(device.links.empty());
    EXPECT_TRUE(port.links.empty());
}

TEST(DeviceInputStart, ADeviceOpensAtTheNegotiatedParametersAndStartsPlaying)
{
    Rig rig;
    EXPECT_TRUE(rig.device.start());
    EXPECT_EQ(rig.device.opened.channels, 84);
    EXPECT_EQ(rig.device.opened.rate, 48000.0);
    EXPECT_EQ(rig.device.opened.frames, 192);
    EXPECT_EQ(rig.device.startTime.load(), rig.clock.now());
    EXPECT_FALSE(rig.device.stopped);
}

TEST(DeviceInputStart, ADeviceThatFailsToOpenOrRunsAtAnotherRateIsNotStarted)
{
    {
        Rig rig;
        rig.device.opens = false;
        EXPECT_FALSE(rig.device.start());
        EXPECT_FALSE(rig.device.playing);
    }
    {
        // The host asked for 44.1 kHz; the server runs at 48 kHz.
        ManualClock clock;
        FakeDevice device(clock, {48000.0});
        AudioSink port;
        port.setFs(44100.0, nullptr);
        device.link(port);
        EXPECT_EQ(device.fs, 48000.0);
        EXPECT_FALSE(device.start());
        EXPECT_FALSE(device.playing);
    }
}

TEST(DeviceInputStall, TheStallRuleTimesInDevicePeriods)
{
    using F = DeviceStallFacts;
    const auto t = [](double seconds) { return at(seconds); };
    F healthy;
    healthy.playing = true;
    healthy.stopped = false;
    healthy.requiredChannels = healthy.activeChannels = healthy.latestDeliveredChannels = 84;
    healthy.blockFrames = 192;
    healthy.periodFrames = 192;
    healthy.rate = 48000.0;  // one period: 4 ms
    healthy.startTime = t(0.0);
    healthy.lastCallback = t(1.0);
    healthy.now = t(1.0 + 0.031);

    struct Case {
        const char* what;
        F facts;
        bool stalled;
    };
    std::vector<Case> cases;
    auto with = [&](const char* what, bool stalled, auto change) {
        F f = healthy;
        change(f);
        cases.push_back({what, f, stalled});
    };
    with("callbacks arriving", false, [](F&) {});
    with("not playing", true, [](F& f) { f.playing = false; });
    with("stopped", true, [](F& f) { f.stopped = true; });
    with("83 active ports", true, [](F& f) { f.activeChannels = 83; });
    with("the latest callback lacked a channel", true, [](F& f) { f.latestDeliveredChannels = 83; });
    with("a gap of more than 8 periods", true, [&](F& f) { f.now = t(1.0 + 0.033); });
    with("no callback 15 periods after start", false, [&](F& f) { f.lastCallback = {}; f.now = t(0.060); });
    with("no callback 17 periods after start", true, [&](F& f) { f.lastCallback = {}; f.now = t(0.068); });
    with("a 2048-frame period between two callbacks", false, [&](F& f) {
        f.periodFrames = 2048;
        f.now = t(1.0 + 0.3);
    });
    with("a 2048-frame period gone quiet for 9 periods", true, [&](F& f) {
        f.periodFrames = 2048;
        f.now = t(1.0 + 9 * 2048 / 48000.0);
    });
    with("a 64-frame period keeps the block as the unit", false, [&](F& f) { f.periodFrames = 64; });
    with("no rate at all cannot be timed", true, [](F& f) { f.rate = 0.0; });
    with("no length at all cannot be timed", true, [](F& f) { f.blockFrames = f.periodFrames = 0; });
    for (const auto& c : cases) EXPECT_EQ(deviceStalled(c.facts), c.stalled) << c.what;
}

TEST(DeviceInputStall, ARunningDeviceIsWatchedOnTheInjectedClock)
{
    Rig rig;
    ASSERT_TRUE(rig.device.start());
    rig.clock.set(at(15 * 256 / 48000.0));
    EXPECT_FALSE(rig.device.isStalled()) << "within 16 periods of the start";
    rig.clock.set(at(17 * 256 / 48000.0));
    EXPECT_TRUE(rig.device.isStalled()) << "no first callback within 16 periods";

    for (int i = 0; i < 20; ++i) rig.period(256);
    EXPECT_FALSE(rig.device.isStalled());
    const auto last = rig.clock.now();
    rig.clock.set(last + std::chrono::microseconds(7 * 5333));
    EXPECT_FALSE(rig.device.isStalled());
    rig.clock.set(last + std::chrono::microseconds(9 * 5334));
    EXPECT_TRUE(rig.device.isStalled());

    rig.period(256);
    EXPECT_FALSE(rig.device.isStalled());
    rig.device.deviceStopped();
    EXPECT_TRUE(rig.device.isStalled());
}

TEST(DeviceInputStall, ADeviceWithoutANodeRateIsTimedByItsRunningRate)
{
    ManualClock clock;
    clock.set(at(0.0));
    FakeDevice device(clock, {48000.0});
    ASSERT_EQ(device.fs, 0.0);
    ASSERT_TRUE(device.start());
    EXPECT_FALSE(device.isStalled());
    clock.set(at(1.0));
    EXPECT_TRUE(device.isStalled());
}

}  // namespace
}  // namespace tavrin::test
