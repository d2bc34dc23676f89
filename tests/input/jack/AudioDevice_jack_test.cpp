// The device input over JACK: the JUCE adapter opens the array simulator client on a running
// JACK server (the dummy backend in the tests, 48 kHz with 256-frame periods against 192-frame
// blocks) and must deliver its samples bit-exactly, notice when it dies, and leave no client
// behind. Skipped when no JACK server is reachable.

#include "input/AudioDevice.h"
#include "tools/arraysim-jack/CounterPattern.h"
#include "tools/harness/MessageThread.h"

#include "JackRig.h"

#include "StreamHeader.h"

#include "graph/AudioNode.h"
#include "graph/AudioSink.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrin::test {
namespace {

constexpr double gridStep = 1.0 / 8388608.0;  // the simulator's default 24-bit grid

// Checks, on the device thread, that the counter pattern arrives frame after frame: every
// sample bit-exact, blocks of exactly `blockFrames` frames, one time stamp before each, and
// zeros in the channels the simulator does not play. A frame that is not the next one counts
// as a discontinuity and the check picks up the stream where it now is.
class CounterCheck : public AudioNode {
public:
    // `unpluggable` names a channel that may arrive as zeros (its port gets disconnected).
    CounterCheck(int blockFrames, int carriedChannels, int unpluggable = -1)
        : blockFrames(blockFrames), carriedChannels(carriedChannels), unpluggable(unpluggable)
    {
    }

    void prepare(AudioNodeBase* caller) override
    {
        prepared = true;
        floodPrepare(caller);
    }
    void timestamp(TimePoint t, AudioNodeBase*) override
    {
        if (t < lastStamp) backwardStamps.fetch_add(1);
        lastStamp = t;
        stamps.fetch_add(1);
    }
    void audio(mtrixref<float, 2> block, AudioNodeBase*) override
    {
        if (block.dim[0] != static_cast<std::size_t>(blockFrames) || block.dim[1] != 84) wrongBlocks.fetch_add(1);
        for (std::size_t f = 0; f < block.dim[0]; ++f) {
            const float* frame = block.row(f);
            if (!startsFrame(frame, next)) {
                if (const auto found = locate(frame); found >= 0) {
                    if (next >= 0 && gaps.fetch_add(1) == 0) {
                        firstGap.store(found - next);
                        firstGapFrame.store(next);
                        firstGapOffset.store(static_cast<long>(f));
                    }
                    next = found;
                }
            }
            bool exact = next >= 0;
            bool unplugged = false;
            for (int c = 0; c < 84 && exact; ++c) {
                const float expected = c < carriedChannels ? jacksim::counterSample(next, c, header, gridStep) : 0.0f;
                if (frame[c] == expected) continue;
                unplugged = c == unpluggable && frame[c] == 0.0f;
                exact = unplugged;
                if (!exact && wrongFrames.load() == 0) {
                    firstWrongFrame.store(next);
                    firstWrongChannel.store(c);
                    firstWrongOffset.store(static_cast<long>(f));
                    firstWrongValue.store(frame[c]);
                }
            }
            for (int c = carriedChannels; c < 84; ++c)
                if (frame[c] != 0.0f) filledMissing.fetch_add(1);
            if (!exact) wrongFrames.fetch_add(1);
            if (exact && unplugged) unpluggedFrames.fetch_add(1);
            ++next;
            frames.fetch_add(1);
        }
        blocks.fetch_add(1);
    }

    const int blockFrames;
    const int carriedChannels;
    const int unpluggable;
    const std::array<std::uint16_t, 5> header = arraysim::headerWordsFor(20.0, 2);
    std::atomic<long> blocks{0}, frames{0}, stamps{0}, wrongBlocks{0}, wrongFrames{0}, gaps{0}, backwardStamps{0},
        filledMissing{0}, unpluggedFrames{0};
    // The first discontinuity: frames skipped (negative: repeated), where, and at which frame
    // of its block.
    std::atomic<long> firstGap{0}, firstGapFrame{0}, firstGapOffset{0};
    // The first wrong sample: stream frame, channel, frame of its block, value.
    std::atomic<long> firstWrongFrame{0}, firstWrongChannel{0}, firstWrongOffset{0};
    std::atomic<float> firstWrongValue{0.0f};

private:
    // Whether `frame` looks like stream frame k (by its first channels and the counter).
    bool startsFrame(const float* frame, std::int64_t k) const
    {
        if (k < 0) return false;
        for (int c = 0; c < std::min(carriedChannels, jacksim::counterChannel + 1); c += 40)
            if (frame[c] != jacksim::counterSample(k, c, header, gridStep)) return false;
        return true;
    }
    // The stream frame `frame` is, or −1. The counter channel tells it at once (the simulator
    // counts from 0 and has run for less than a counter cycle); without it, search: once the
    // stream is found, only around where it was expected (a server loses or repeats periods,
    // not seconds), so a frame that matches nothing costs the device thread a bounded search.
    std::int64_t locate(const float* frame) const
    {
        if (carriedChannels > jacksim::counterChannel)
            return std::llround(static_cast<double>(frame[jacksim::counterChannel]) / gridStep);
        if (next < 0) {
            for (std::int64_t k = 0; k < 48000 * 120; ++k)
                if (startsFrame(frame, k)) return k;
            return -1;
        }
        constexpr std::int64_t window = 48000 * 2;
        for (std::int64_t d = 1; d <= window; ++d) {
            if (startsFrame(frame, next + d)) return next + d;
            if (next - d >= 0 && startsFrame(frame, next - d)) return next - d;
        }
        return -1;
    }

    std::int64_t next = -1;  // the stream frame expected next; device thread only
    TimePoint lastStamp{};   // device thread only
};

// What a check saw up to a moment, with the server's xruns so far.
struct Tally {
    long frames, gaps, wrongFrames, xruns;
};

class AudioDeviceOverJack : public testing::Test {
protected:
    static void SetUpTestSuite() { messages = std::make_unique<harness::MessageThread>(); }
    static void TearDownTestSuite() { messages.reset(); }

    void SetUp() override
    {
        observer = std::make_unique<Observer>();
        if (!observer->connected())
            GTEST_SKIP() << "no JACK server reachable (scripts/services.sh starts one; JACK_DEFAULT_SERVER names it)";
        rate = observer->rate();
        blockFrames = 4 * (static_cast<int>(rate) / 1000);
        static int serial = 0;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%06x", static_cast<unsigned>(getpid() * 16 + serial++) & 0xffffffu);
        name = std::string("orbiphon ") + digits;
    }

    void TearDown() override
    {
        if (device) onMessageThread([&] { device.reset(); });
        simulator.reset();
    }

    // Starts the simulator and waits until all its ports exist and the device type lists it
    // (the client is listed from its first port on).
    void startSimulator(int ports = 84)
    {
        simulator = std::make_unique<Simulator>(
            name, std::vector<std::string>{"--signal", "counter", "--ports", std::to_string(ports)});
        ASSERT_TRUE(simulator->running());
        ASSERT_TRUE(waitFor([&] { return observer->portsOf(name) == ports; }, 20s)) << name << " never had its ports";
        bool listed = false;
        ASSERT_TRUE(waitFor(
            [&] {
                onMessageThread([&] {
                    const auto names = OrbPhon_list();
                    listed = std::find(names.begin(), names.end(), name) != names.end();
                });
                return listed;
            },
            20s))
            << name << " never appeared among the input devices";
    }

    // Creates the device, links it behind a port that asks for the server's rate and 4 ms
    // blocks, prepares the port's side and starts the device.
    void openDevice(CounterCheck& check)
    {
        port.setFs(rate, nullptr);
        port.setN(blockFrames, nullptr);
        port.setNch(84, nullptr);
        AudioNodeBase::link(port, check);
        port.prepare(nullptr);
        bool started = false;
        onMessageThread([&] {
            device = std::make_unique<AudioDevice>(name);
            device->link(port);
            started = device->start();
        });
        ASSERT_TRUE(started);
        ASSERT_TRUE(device->prepared);
    }

    // Expects `seconds` of the stream to arrive whole and bit-exact, judged in quarter-second
    // stretches away from server xruns. A loaded machine without real-time scheduling makes
    // the dummy server miss cycles; around a missed cycle the server loses or repeats a period
    // for a client, or runs a client while its source still writes, which the device cannot
    // help. A stretch counts when neither it nor its neighbours saw an xrun (a notification
    // may come late); it must then not lose, repeat or change a single sample. When the
    // server keeps missing cycles, the test cannot tell and skips.
    void expectWholeAndExact(const CounterCheck& check, double seconds)
    {
        const auto tally = [&] {
            Tally t{check.frames.load(), check.gaps.load(), check.wrongFrames.load(), 0};
            t.xruns = observer->xruns.load();
            return t;
        };
        const long stretch = static_cast<long>(0.25 * rate);
        const long wanted = static_cast<long>(seconds * rate);
        std::vector<Tally> marks{tally()};
        long clean = 0;
        for (int attempt = 0; attempt < 80 && clean < wanted; ++attempt) {
            const long from = marks.back().frames;
            ASSERT_TRUE(waitFor([&] { return check.frames.load() >= from + stretch; }, 60s))
                << check.frames.load() - from << " frames arrived";
            marks.push_back(tally());
            // Judge the stretch before the one just ended, now that both neighbours are known.
            const std::size_t k = marks.size() - 2;  // stretch k runs from marks[k] to marks[k + 1]
            if (k == 0) continue;
            const bool quiet = marks[k + 1].xruns == marks[k - 1].xruns && marks.back().xruns == marks[k + 1].xruns;
            if (!quiet) continue;
            EXPECT_EQ(marks[k + 1].gaps - marks[k].gaps, 0)
                << "frames lost or repeated away from any server xrun; the first discontinuity skips "
                << check.firstGap.load() << " frames after frame " << check.firstGapFrame.load() << " (frame "
                << check.firstGapOffset.load() << " of its block)";
            EXPECT_EQ(marks[k + 1].wrongFrames - marks[k].wrongFrames, 0)
                << "samples changed away from any server xrun; the first: frame " << check.firstWrongFrame.load()
                << " (frame " << check.firstWrongOffset.load() << " of its block), channel "
                << check.firstWrongChannel.load() << ": " << check.firstWrongValue.load();
            clean += marks[k + 1].frames - marks[k].frames;
        }
        const long xruns = marks.back().xruns - marks.front().xruns;
        std::printf("%ld frames judged in stretches away from xruns; %ld server xruns in %zu stretches\n", clean,
                    xruns, marks.size() - 1);
        if (clean < wanted)
            GTEST_SKIP() << "the JACK server missed its cycles in nearly every stretch (" << xruns
                         << " xruns): loss cannot be told apart from the server's";
    }

    bool stalled()
    {
        bool result = false;
        onMessageThread([&] { result = device->isStalled(); });
        return result;
    }

    static inline std::unique_ptr<harness::MessageThread> messages;
    std::unique_ptr<Observer> observer;
    double rate = 0.0;
    int blockFrames = 0;
    std::string name;
    std::unique_ptr<Simulator> simulator;
    AudioSink port;
    std::unique_ptr<AudioDevice> device;
};

TEST_F(AudioDeviceOverJack, TheSimulatorIsListedAndAnUnknownNameCannotBeCreated)
{
    startSimulator();
    const std::string unknown = "orbiphon 0f0f0f no such client";
    std::string message;
    onMessageThread([&] {
        try {
            AudioDevice missing(unknown);
        } catch (const std::string& text) {
            message = text;
        }
    });
    EXPECT_EQ(message, "Unable to create device " + unknown);
}

TEST_F(AudioDeviceOverJack, All84ChannelsArriveBitExactlyInBlocksForTwoSecondsWithoutLoss)
{
    startSimulator();
    CounterCheck check(blockFrames, 84);
    openDevice(check);
    ASSERT_EQ(device->nch, 84);
    expectWholeAndExact(check, 2.0);
    if (IsSkipped()) return;
    EXPECT_FALSE(stalled());
    const auto dropped = device->droppedPeriods();
    onMessageThread([&] { device.reset(); });

    std::printf("%ld frames in %ld blocks of %d, %ld stamps\n", check.frames.load(), check.blocks.load(), blockFrames,
                check.stamps.load());
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(check.wrongBlocks.load(), 0);
    EXPECT_EQ(check.stamps.load(), check.blocks.load());
    EXPECT_EQ(check.backwardStamps.load(), 0);
}

TEST_F(AudioDeviceOverJack, KillingTheSimulatorIsDetectedAsStalledWithinAFewPeriods)
{
    startSimulator();
    CounterCheck check(blockFrames, 84);
    openDevice(check);
    ASSERT_TRUE(waitFor([&] { return check.blocks.load() >= 50; }, 30s));
    ASSERT_FALSE(stalled());

    const auto killed = Clock::now();
    simulator->kill();
    ASSERT_TRUE(waitFor([&] { return stalled(); }, 5s)) << "still not stalled after 5 s";
    const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
    std::printf("stalled %.1f ms after the kill (%.1f periods of 256 frames)\n", seconds * 1e3, seconds * rate / 256.0);
    EXPECT_LT(seconds, 1.0);
}

TEST_F(AudioDeviceOverJack, DestroyingTheDeviceLeavesNoClientBehind)
{
    startSimulator();
    const int before = observer->devicePorts();
    onMessageThread([&] { device = std::make_unique<AudioDevice>(name); });
    EXPECT_EQ(observer->devicePorts(), before + 84) << "the device is a client once created";
    CounterCheck check(blockFrames, 84);
    port.setFs(rate, nullptr);
    port.setN(blockFrames, nullptr);
    AudioNodeBase::link(port, check);
    port.prepare(nullptr);
    bool started = false;
    onMessageThread([&] {
        device->link(port);
        started = device->start();
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitFor([&] { return check.blocks.load() >= 10; }, 30s));
    onMessageThread([&] { device.reset(); });
    EXPECT_TRUE(waitFor([&] { return observer->devicePorts() == before; }, 5s))
        << observer->devicePorts() - before << " ports left behind";
    EXPECT_EQ(observer->portsOf(name), 84) << "the simulator plays on";
}

TEST_F(AudioDeviceOverJack, AnUnpluggedPortIsZeroedWithoutShiftingTheOthersAndCountsAsStalled)
{
    startSimulator();
    CounterCheck check(blockFrames, 84, 5);
    openDevice(check);
    ASSERT_TRUE(waitFor([&] { return check.blocks.load() >= 20; }, 30s));
    ASSERT_FALSE(stalled());
    const long xrunsBefore = observer->xruns.load();

    // The framework packs the 83 connected ports: without the mapping, channel 5 would carry
    // capsule 7 from here on, and every later channel its neighbour's samples.
    ASSERT_EQ(observer->disconnectAll(name + ":capsule_06"), 1);
    EXPECT_TRUE(waitFor([&] { return stalled(); }, 5s)) << "83 active ports must count as a stall";
    // Until the framework hears of the change the port gives zeros in its place; then the
    // callback gets 83 packed inputs, which the device maps back. Frames exact in every
    // channel but a silent capsule 6 show the mapping.
    ASSERT_TRUE(waitFor([&] { return device->incompletePeriods() >= 4; }, 10s)) << "no period with 83 inputs";
    const long before = check.unpluggedFrames.load();
    EXPECT_TRUE(waitFor([&] { return check.unpluggedFrames.load() >= before + 2 * blockFrames; }, 10s))
        << "no frames arrived exact with capsule 6 unplugged";
    onMessageThread([&] { device.reset(); });
    if (observer->xruns.load() == xrunsBefore) {
        EXPECT_EQ(check.wrongFrames.load(), 0) << "a channel carried another's samples";
    }
}

TEST_F(AudioDeviceOverJack, AHostRateOtherThanTheServersCannotBeAdopted)
{
    startSimulator();
    const double hostRate = rate == 44100.0 ? 48000.0 : 44100.0;
    port.setFs(hostRate, nullptr);
    bool started = true;
    onMessageThread([&] {
        device = std::make_unique<AudioDevice>(name);
        device->link(port);
        started = device->start();
    });
    EXPECT_EQ(device->fs, rate) << "the device offers only the server's rate";
    EXPECT_FALSE(started);
}

TEST_F(AudioDeviceOverJack, ASixtyFourPortInterfaceGivesZerosAboveAndCountsAsStalled)
{
    startSimulator(64);
    CounterCheck check(blockFrames, 64);
    openDevice(check);
    EXPECT_EQ(device->nch, 84);
    expectWholeAndExact(check, 0.5);
    if (IsSkipped()) return;
    EXPECT_TRUE(stalled());
    EXPECT_GT(device->incompletePeriods(), 0u);
    onMessageThread([&] { device.reset(); });
    EXPECT_EQ(check.filledMissing.load(), 0) << "channels 64 to 83 must stay zero";
    EXPECT_EQ(check.wrongBlocks.load(), 0);
}

}  // namespace
}  // namespace tavrin::test
