// The chains' threads: the ThreadFilter's worker while prepare and release floods start at the
// host's sink, the metadata thread's wake-up from two audio threads and its decode reaching the
// array processor, and chains destroyed without a release pass.

#include "ChainHost.h"
#include "DeviceFeed.h"
#include "DeviceRig.h"

#include "graph/ParPool.h"
#include "input/HardwareInputZuro2.h"
#include "input/HardwareInputZuroPre2.h"
#include "input/MetadataThread.h"
#include "input/PluginRawInputZuro2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

// Capsules per frame; the first 80 carry header bits in their lowest code bit.
constexpr int capsules = 84;
using namespace std::chrono_literals;

// Capsule signals with the header (marker 2, `celsius`) on the 24-bit grid.
float headerSample(std::int64_t frame, int channel, double celsius)
{
    // A sine of amplitude 0.1 scaled to 2^23 codes and rounded, so every sample is an integer
    // code.
    double code = std::round(0.1 * std::sin(0.05 * static_cast<double>(frame) + channel) * 8388608.0);
    // 80 header bits: five 16-bit words, where channel c carries bit c % 16 of word c / 16.
    if (channel < 80) {
        // Word 0 is the marker, word 1 the temperature in 1/256 °C as a signed 16-bit value (25.0
        // → 6400, 31.25 → 8000), and the rest are zero.
        const std::uint16_t words[5] = {2, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(celsius * 256.0))),
                                        0, 0, 0};
        const int bit = (words[channel / 16] >> (channel % 16)) & 1;
        // Forces the lowest code bit to the header bit by moving the code up one step at most,
        // which leaves the sine essentially unchanged.
        if ((static_cast<std::int64_t>(code) & 1) != bit) code += 1.0;
    }
    return static_cast<float>(code / 8388608.0);
}

// Interleaved frames × capsules from stream frame `start`; the tests pass 0 and repeat the same
// block, so every block carries the same header.
std::vector<float> headerBlock(int frames, std::int64_t start, double celsius)
{
    std::vector<float> block(static_cast<std::size_t>(frames) * capsules);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < capsules; ++c)
            block[static_cast<std::size_t>(f * capsules + c)] = headerSample(start + f, c, celsius);
    return block;
}

// Waits up to `limit` for `done`.
template <typename Condition>
bool waitFor(Condition done, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(PluginRawInputZuro2Threads, ReleaseAndPrepareFromTheSinkRightAfterQueuingBlocksNeverRaceTheWorker)
{
    ParPool pool(64, 2);
    PluginRawInputZuro2 chain(3, &pool);
    ChainHost host;
    host.wire(chain, true);
    const std::vector<float> input = headerBlock(128, 0, 25.0);
    for (int cycle = 0; cycle < 60; ++cycle) {
        // Two cycles of 64 and then one of 128, so both worker-running block lengths get prepared
        // again and again.
        const int hostBlock = cycle % 3 == 2 ? 128 : 64;
        host.prepare(48000.0, hostBlock, capsules, chain.out.nch);
        ASSERT_TRUE(chain.threadFilter.threadRunning());
        // Blocks queued for the worker, then the floods from downstream at once.
        for (int block = 0; block < 6; ++block) (void)host.process(input.data(), hostBlock);
        host.release();
        EXPECT_TRUE(chain.threadFilter.threadRunning()) << "the worker runs on after a release";
    }
    // 256 is a length the first test runs without a worker, so this prepare stops it.
    host.prepare(48000.0, 256, capsules, chain.out.nch);
    EXPECT_FALSE(chain.threadFilter.threadRunning());
}

TEST(PluginRawInputZuro2Threads, AHeaderTemperatureReachesTheArrayProcessorWithinAboutASecond)
{
    ParPool pool(64, 2);
    PluginRawInputZuro2 chain(1, &pool);
    ChainHost host;
    host.wire(chain, true);
    host.prepare(48000.0, 512, capsules, chain.out.nch);
    // The first wake-up comes on the second counted block, the next ones every 93 counted blocks
    // (each host block counts twice, in and out: about 47 host blocks, 0.5 s).
    const std::vector<float> before = headerBlock(512, 0, 25.0);
    // Ten blocks at 25 °C go past the first wake-up, so 31.25 can only arrive through a later
    // decode.
    for (int block = 0; block < 10; ++block) (void)host.process(before.data(), 512);
    const std::vector<float> input = headerBlock(512, 0, 31.25);
    int blocks = 0;
    const bool arrived = waitFor([&] {
        // 94 × 512 = 48128 frames, about one second; after that only the polling goes on, until
        // the 20 s limit.
        if (blocks < 94) {  // one second of audio
            (void)host.process(input.data(), 512);
            ++blocks;
        }
        // Exact equality works because 31.25 × 256 = 8000 is a whole code.
        return chain.zuro.getTemperature() == 31.25;
    });
    EXPECT_TRUE(arrived) << "after " << blocks << " host blocks";
}

TEST(MetadataThreadThreads, BlocksCountedFromTwoThreadsWakeTheDecode)
{
    struct Spy : TemperatureSink {
        void setTemperature(double) override { calls.fetch_add(1); }
        std::atomic<int> calls{0};
    } spy;
    Metadata metadata(true, 2, 8388608.0);
    MetadataThread thread(metadata, spy);
    // 48000 / 480 = 100 blocks per wake-up.
    thread.arm(48000.0, 480);  // 100 blocks per wake-up
    EXPECT_EQ(thread.periodBlocks(), 100);
    thread.start();
    auto count = [&] {
        // Both threads together count 40000 blocks at the same time.
        for (int i = 0; i < 20000; ++i) thread.countBlock();
    };
    std::thread device(count);
    count();
    device.join();
    EXPECT_TRUE(waitFor([&] { return thread.decodes() > 0; }));
    thread.stop();
    EXPECT_GT(spy.calls.load(), 0);
    // 40000 counts at one wake-up per 100 allow at most 400 decodes, plus one.
    EXPECT_LE(thread.decodes(), 40000u / 100u + 1u);
}

TEST(MetadataThreadThreads, APeriodIsAtLeastOneBlock)
{
    // A zero block, a rate below one block per period (100 / 192) and a NaN rate all clamp to one
    // block.
    EXPECT_EQ(MetadataThread::periodBlocksFor(1.0f, 48000.0, 0), 1);
    EXPECT_EQ(MetadataThread::periodBlocksFor(1.0f, 100.0, 192), 1);
    EXPECT_EQ(MetadataThread::periodBlocksFor(1.0f, std::nan(""), 192), 1);
    // 48000 / 192 = 250 and 48000 / 512 = 93.75, truncated to 93.
    EXPECT_EQ(MetadataThread::periodBlocksFor(1.0f, 48000.0, 192), 250);
    EXPECT_EQ(MetadataThread::periodBlocksFor(1.0f, 48000.0, 512), 93);
}

TEST(InputChainsThreads, ChainsDestroyedWithoutAReleaseWhileTheirThreadsRunEndCleanly)
{
    ParPool pool(64, 2);
    const std::vector<float> input = headerBlock(64, 0, 25.0);
    for (int round = 0; round < 3; ++round) {
        // The host outlives the chain, so the check after the inner scope shows that destroying
        // the running chain, without a release, took its links off the host's source and sink.
        ChainHost host;
        {
            PluginRawInputZuro2 chain(2, &pool);
            host.wire(chain, true);
            host.prepare(48000.0, 64, capsules, chain.out.nch);
            for (int block = 0; block < 20; ++block) (void)host.process(input.data(), 64);
        }
        EXPECT_TRUE(host.source.links.empty() && host.sink.links.empty());
        for (const bool shortBlocks : {false, true}) {
            ManualClock clock;
            clock.set(at(0.0));
            std::unique_ptr<DeviceZuroChain> chain;
            if (shortBlocks)
                chain = std::make_unique<HardwareInputZuroPre2>(2, &pool, clock);
            else
                chain = std::make_unique<HardwareInputZuro2>(2, &pool, clock);
            ChainHost deviceHost;
            deviceHost.wire(*chain, false);
            // Zero host capsules: the device-fed chains get their capsule signal from the device
            // feed.
            deviceHost.prepare(48000.0, shortBlocks ? 64 : 256, 0, chain->out.nch);
            EXPECT_TRUE(chain->metadataThread.running());
            DeviceFeed device(*chain, clock, 48000.0, chain->in.n,
                              [](std::int64_t f, int c) { return headerSample(f, c, 25.0); });
            std::vector<float> output;
            // 50 device blocks, so the metadata thread is running and counting when `reset`
            // destroys the chain.
            device.run(deviceHost, 48000.0, shortBlocks ? 64 : 256, 50, output);
            chain.reset();
            EXPECT_TRUE(deviceHost.sink.links.empty());
        }
    }
}

TEST(InputChainsThreads, DeviceChainsDecodeTheHeaderBetweenPrepareAndRelease)
{
    ParPool pool(64, 2);
    ManualClock clock;
    clock.set(at(0.0));
    HardwareInputZuro2 chain(1, &pool, clock);
    ChainHost host;
    host.wire(chain, false);
    for (int cycle = 0; cycle < 3; ++cycle) {
        // Each cycle prepares again after the previous release.
        host.prepare(48000.0, 256, 0, chain.out.nch);
        ASSERT_TRUE(chain.metadataThread.running());
        // 250 is what the period comes to for 192-frame blocks at 48 kHz, not for the host's 256.
        EXPECT_EQ(chain.metadataThread.periodBlocks(), 250);
        // A new temperature each cycle (20, 21, 22), so an arrival cannot be left over from the
        // cycle before.
        const double celsius = 20.0 + cycle;
        DeviceFeed device(chain, clock, 48000.0, chain.in.n,
                          [celsius](std::int64_t f, int c) { return headerSample(f, c, celsius); });
        std::vector<float> output;
        bool arrived = false;
        for (int second = 0; second < 4 && !arrived; ++second) {
            // 188 × 256 = 48128 frames, about one second of device audio per round, then up to 2 s
            // for the decode; at most four rounds.
            device.run(host, 48000.0, 256, 188, output);
            arrived = waitFor([&] { return chain.zuro.getTemperature() == celsius; }, 2s);
        }
        EXPECT_TRUE(arrived) << celsius;
        host.release();
        // Release stops the metadata thread; the next prepare has to start it again.
        EXPECT_FALSE(chain.metadataThread.running());
    }
}

// The processor's arrangement: the host thread only tries the graph mutex; preparation and
// release hold it (and the device's quiesce mutex), the device thread pushes without it.
TEST(InputChainsThreads, PrepareAndReleaseCyclesWhileHostAndDeviceAudioRunNeitherHangNorRace)
{
    ParPool pool(64, 2);
    std::mutex graphMutex;
    for (int kind = 0; kind < 3; ++kind) {
        // The device offers only 48 kHz, the rate every prepare asks for.
        FakeDevice device(SteadyTrackerClock::instance(), {48000.0});
        std::unique_ptr<PluginProc> chain;
        if (kind == 0) chain = std::make_unique<PluginRawInputZuro2>(1, &pool);
        if (kind == 1) chain = std::make_unique<HardwareInputZuro2>(1, &pool);
        if (kind == 2) chain = std::make_unique<HardwareInputZuroPre2>(1, &pool);
        const bool fromHost = kind == 0;
        // The worker-free block length for the first device chain, 64 for the other two.
        const int hostBlock = kind == 1 ? 256 : 64;
        ChainHost host;
        {
            const std::lock_guard lock(graphMutex);
            host.wire(*chain, fromHost);
            if (!fromHost) (void)device.link(chain->in);
            // The device is held quiet across the first prepare, as in each cycle below.
            const auto quiet = device.quiesce();
            host.prepare(48000.0, hostBlock, fromHost ? capsules : 0, chain->out.nch);
        }
        if (!fromHost) {
            // Starting runs the fake's `startDevice`, which hands the node its start info before
            // playing.
            ASSERT_TRUE(device.start());
        }

        std::atomic<bool> running{true};
        std::thread hostThread([&] {
            const std::vector<float> input = headerBlock(hostBlock, 0, 25.0);
            while (running.load()) {
                {
                    // The host thread never blocks on the graph mutex: it skips a block while a
                    // prepare or release holds it, or while the sink is released.
                    std::unique_lock lock(graphMutex, std::try_to_lock);
                    if (lock.owns_lock() && host.sink.prepared) (void)host.process(input.data(), hostBlock);
                }
                // About one host block of real time: 64 × 1000 / 48 = 1333 µs.
                std::this_thread::sleep_for(std::chrono::microseconds(hostBlock * 1000 / 48));
            }
        });
        std::thread deviceThread([&] {
            if (fromHost) return;
            PlanarSignal signal(capsules);
            while (running.load()) {
                // 256 frames every 5333 µs, about one block's duration at 48 kHz, pushed without
                // the graph mutex.
                device.deviceCallback(signal.next(256), capsules, 256);
                std::this_thread::sleep_for(std::chrono::microseconds(5333));
            }
        });
        for (int cycle = 0; cycle < 15; ++cycle) {
            std::this_thread::sleep_for(10ms);
            const std::lock_guard lock(graphMutex);
            const auto quiet = device.quiesce();
            // Even cycles release and odd ones prepare, each under both the graph mutex and the
            // device's quiesce.
            if (cycle % 2 == 0)
                host.release();
            else
                host.prepare(48000.0, hostBlock, fromHost ? capsules : 0, chain->out.nch);
        }
        running.store(false);
        hostThread.join();
        deviceThread.join();
        // Told only after both audio threads have joined, so no callback is still running.
        device.deviceStopped();
        const std::lock_guard lock(graphMutex);
        // The chain is destroyed under both locks, so neither a device push nor a host block can
        // reach it during destruction.
        const auto quiet = device.quiesce();
        chain.reset();  // without a release pass: the chain was left released or prepared
        EXPECT_TRUE(device.links.empty()) << "the chain's link is gone";
    }
}

}  // namespace
}  // namespace tavrin::test
