// The processor with the array simulator as its device input, end to end: the host harness
// drives the in-process processor on its own paced audio thread (not a JACK client, so the host
// keeps a clock of its own), the processor's supervision opens the simulator over JACK, and the
// outputs must carry the simulated array; a vanished array or a switch to "DAW" closes the
// device. Skipped when no JACK server is reachable.

#include "input/AudioDevice.h"
#include "plugin/ZuroProcessor.h"
#include "tools/harness/HostHarness.h"
#include "tools/harness/MessageThread.h"

#include "JackRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

constexpr double sampleRate = 48000.0;
constexpr int hostBlock = 256;

class Silence : public harness::BlockSource {
public:
    void read(juce::AudioBuffer<float>& block, int frames) override { block.clear(0, frames); }
};

// Per 50 ms of output: the mean square of every channel and the products of channel 0 with
// channels 1 to 3 (an order-1 signal's W against Y, Z, X). Written by the audio thread, read
// after the render.
class ChunkLevels : public harness::BlockSink {
public:
    static constexpr int chunkFrames = 2400;

    struct Chunk {
        std::vector<double> meanSquare;
        double wy = 0.0, wz = 0.0, wx = 0.0;
    };

    void write(const juce::AudioBuffer<float>& block, int frames) override
    {
        if (frames > 0 && block.getSample(0, frames - 1) != 0.0f) carrying.store(true);
        for (int f = 0; f < frames; ++f) {
            if (filled == 0) chunks.push_back({std::vector<double>(static_cast<std::size_t>(block.getNumChannels())), 0, 0, 0});
            Chunk& chunk = chunks.back();
            for (int c = 0; c < block.getNumChannels(); ++c) {
                const double x = block.getSample(c, f);
                chunk.meanSquare[static_cast<std::size_t>(c)] += x * x / chunkFrames;
            }
            if (block.getNumChannels() >= 4) {
                const double w = block.getSample(0, f);
                chunk.wy += w * block.getSample(1, f);
                chunk.wz += w * block.getSample(2, f);
                chunk.wx += w * block.getSample(3, f);
            }
            filled = (filled + 1) % chunkFrames;
        }
    }

    // Seconds from the start to the first chunk in which channel 0 carries signal.
    [[nodiscard]] double firstSignalSeconds() const
    {
        for (std::size_t k = 0; k < chunks.size(); ++k)
            if (chunks[k].meanSquare[0] > 1e-8) return static_cast<double>(k * chunkFrames) / sampleRate;
        return INFINITY;
    }
    // The sums of the last `count` whole chunks.
    [[nodiscard]] Chunk lastChunks(std::size_t count) const
    {
        Chunk sum{std::vector<double>(chunks.front().meanSquare.size()), 0, 0, 0};
        const std::size_t whole = filled == 0 ? chunks.size() : chunks.size() - 1;
        for (std::size_t k = whole - std::min(count, whole); k < whole; ++k) {
            for (std::size_t c = 0; c < sum.meanSquare.size(); ++c) sum.meanSquare[c] += chunks[k].meanSquare[c] / count;
            sum.wy += chunks[k].wy;
            sum.wz += chunks[k].wz;
            sum.wx += chunks[k].wx;
        }
        return sum;
    }

    // The median over the last `count` whole chunks of channel c's mean square over channel 0's:
    // a chunk that a late device block broke (a loaded machine, sanitizers) does not decide it.
    [[nodiscard]] double medianShareOfChannel0(int c, std::size_t count) const
    {
        const std::size_t whole = filled == 0 ? chunks.size() : chunks.size() - 1;
        std::vector<double> shares;
        for (std::size_t k = whole - std::min(count, whole); k < whole; ++k)
            shares.push_back(chunks[k].meanSquare[static_cast<std::size_t>(c)] / chunks[k].meanSquare[0]);
        if (shares.empty()) return NAN;
        std::nth_element(shares.begin(), shares.begin() + static_cast<std::ptrdiff_t>(shares.size() / 2), shares.end());
        return shares[shares.size() / 2];
    }

    // Set once channel 0 carried a sample: the device feeds the chain (any thread reads).
    std::atomic<bool> carrying{false};

private:
    std::vector<Chunk> chunks;
    int filled = 0;
};

class ProcessorOverJack : public testing::Test {
protected:
    static void SetUpTestSuite() { messages = std::make_unique<harness::MessageThread>(); }
    static void TearDownTestSuite() { messages.reset(); }

    void SetUp() override
    {
        observer = std::make_unique<Observer>();
        if (!observer->connected())
            GTEST_SKIP() << "no JACK server reachable (scripts/services.sh starts one; JACK_DEFAULT_SERVER names it)";
        if (observer->rate() != sampleRate) GTEST_SKIP() << "the server runs at " << observer->rate() << " Hz";
        char digits[8];
        std::snprintf(digits, sizeof digits, "%06x", static_cast<unsigned>(getpid()) & 0xffffffu);
        name = std::string("orbiphon ") + digits;
    }

    void TearDown() override
    {
        harness.reset();
        if (processor) onMessageThread([&] { processor.reset(); });
        simulator.reset();
    }

    // A plane wave from the left (azimuth 90°), 1 kHz, −20 dBFS, until the simulator is
    // killed; waits until the device type lists it.
    void startSimulator()
    {
        simulator = std::make_unique<Simulator>(
            name, std::vector<std::string>{"--signal", "plane", "--azimuth", "90", "--elevation", "0",
                                           "--frequency", "1000", "--level", "-20"});
        ASSERT_TRUE(simulator->running());
        ASSERT_TRUE(waitFor([&] { return observer->portsOf(name) == 84; }, 20s)) << name << " never had its ports";
        bool listed = false;
        ASSERT_TRUE(waitFor(
            [&] {
                onMessageThread([&] {
                    const auto names = OrbPhon_list();
                    listed = std::find(names.begin(), names.end(), name) != names.end();
                });
                return listed;
            },
            20s));
    }

    // The processor as the plug-in builds it: it selects the one attached array at start-up.
    void makeProcessor(int order)
    {
        onMessageThread([&] { processor = std::make_unique<ZuroProcessor>(); });
        ASSERT_EQ(processor->getInput(), name);
        processor->setOrder(order);
        harness = std::make_unique<harness::HostHarness>(*processor);
        harness->prepare(sampleRate, hostBlock);
    }

    // Renders `seconds` of silence in through the harness on a thread of its own.
    std::thread renderInBackground(double seconds, harness::BlockSink& sink)
    {
        return std::thread([this, seconds, &sink] {
            Silence silence;
            harness->render(silence, sink, static_cast<std::int64_t>(seconds * sampleRate), harness::RenderOptions{});
        });
    }

    // The device's client exists from its creation on, before supervision has started it.
    [[nodiscard]] bool deviceOpen() const { return observer->devicePorts() == 84; }
    [[nodiscard]] bool deviceClosed() const { return observer->devicePorts() == 0; }

    static inline std::unique_ptr<harness::MessageThread> messages;
    std::unique_ptr<Observer> observer;
    std::string name;
    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<ZuroProcessor> processor;
    std::unique_ptr<harness::HostHarness> harness;
};

// Measured here: 0.10 s raw and 0.25 s at order 1 in the release build; the bound leaves room
// for sanitizers and a loaded machine.
TEST_F(ProcessorOverJack, TheOutputsCarryTheSimulatedArraySoonAfterTheHostStarts)
{
    startSimulator();
    for (const int order : {-1, 1}) {
        SCOPED_TRACE(testing::Message() << "order " << order);
        makeProcessor(order);
        ChunkLevels levels;
        Silence silence;
        harness->render(silence, levels, static_cast<std::int64_t>(3.0 * sampleRate), harness::RenderOptions{});
        std::printf("order %d: first signal after %.2f s\n", order, levels.firstSignalSeconds());
        EXPECT_LE(levels.firstSignalSeconds(), 1.5);

        const ChunkLevels::Chunk last = levels.lastChunks(20);  // the last second
        const int carried = order < 0 ? 84 : 4;
        for (int c = 0; c < carried; ++c) {
            const double rms = std::sqrt(last.meanSquare[static_cast<std::size_t>(c)]);
            if (order < 0) {
                // Every capsule hears the wave (peak 0.1 at the sphere's centre, the sphere's
                // shadow at 1 kHz costs a few dB at most).
                EXPECT_GT(rms, 0.02) << "capsule " << c;
                EXPECT_LT(rms, 0.3) << "capsule " << c;
            }
        }
        for (int c = carried; c < processor->getTotalNumOutputChannels(); ++c)
            EXPECT_EQ(last.meanSquare[static_cast<std::size_t>(c)], 0.0) << "channel " << c;
        if (order == 1) {
            // From the left: Y follows W (SN3D: Y = W sin(azimuth)), Z and X stay small.
            EXPECT_GT(last.meanSquare[0], 1e-4);
            EXPECT_GT(last.wy / std::sqrt(last.wy * last.wy + last.wz * last.wz + last.wx * last.wx), 0.95);
            EXPECT_NEAR(levels.medianShareOfChannel0(1, 20), 1.0, 0.25);
            EXPECT_LT(levels.medianShareOfChannel0(2, 20), 0.05);
            EXPECT_LT(levels.medianShareOfChannel0(3, 20), 0.05);
        }
        harness.reset();
        onMessageThread([&] { processor.reset(); });
        ASSERT_TRUE(waitFor([&] { return deviceClosed(); }, 5s)) << "the destroyed processor left its device open";
    }
}

TEST_F(ProcessorOverJack, AVanishedArrayFallsBackToNoneSoonAndLeavesNoClient)
{
    startSimulator();
    makeProcessor(-1);
    ChunkLevels levels;
    std::thread host = renderInBackground(4.0, levels);
    const bool opened = waitFor([&] { return levels.carrying.load(); }, 2s);
    if (opened) {
        simulator->kill();
        const auto killed = Clock::now();
        const bool fellBack = waitFor([&] { return processor->getInput() == "none"; }, 3s);
        const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
        std::printf("input \"none\" %.2f s after the array vanished\n", seconds);
        EXPECT_TRUE(fellBack);  // measured here: 0.06-0.07 s
        EXPECT_TRUE(waitFor([&] { return deviceClosed(); }, 2s)) << "the device's client stayed on the server";
    }
    host.join();
    ASSERT_TRUE(opened) << "the device never fed the outputs";
}

TEST_F(ProcessorOverJack, SwitchingToTheHostInputClosesTheDeviceAndSwitchingBackReopensIt)
{
    startSimulator();
    makeProcessor(-1);
    ChunkLevels levels;
    std::thread host = renderInBackground(4.0, levels);
    const bool opened = waitFor([&] { return levels.carrying.load(); }, 2s);
    if (opened) {
        processor->setInput("DAW");
        EXPECT_TRUE(waitFor([&] { return deviceClosed(); }, 1s)) << "the device stayed open under \"DAW\"";
        processor->setInput(name);
        EXPECT_TRUE(waitFor([&] { return deviceOpen(); }, 1s)) << "the device did not reopen";
    }
    host.join();
    ASSERT_TRUE(opened) << "the device never fed the outputs";
}

}  // namespace
}  // namespace tavrin::test
