// The processor fed by the array simulator over JACK while the device path stalls: the simulator
// is stopped (SIGSTOP/SIGCONT) for 5 to 300 ms at a time, and a client of the test's own
// overruns its cycle so that the server misses periods. The host harness drives the processor on
// its own paced thread. Gaps must come out as silence or a short fade: the output's peak stays
// within 6 dB of its steady peak, no sample is NaN, the chain counts its gaps, and the input
// stays on the device unless the server itself went quiet for as long as the stall rule allows.
// Skipped when no JACK server is reachable.

#include "input/AudioDevice.h"
#include "input/DeviceZuroChain.h"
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
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

constexpr double sampleRate = 48000.0;
constexpr int hostBlock = 256;
constexpr double stallsFrom = 4.0;  // seconds of steady output first
// A minute of stalls; under the sanitizers (several times slower) a third of it.
#ifdef __SANITIZE_ADDRESS__
constexpr double renderSeconds = 24.0;
#else
constexpr double renderSeconds = 64.0;
#endif

class Silence : public harness::BlockSource {
public:
    void read(juce::AudioBuffer<float>& block, int frames) override { block.clear(0, frames); }
};

// Peaks of the output on the audio thread: per 50 ms chunk before the stalls (their median is
// the steady peak, which a chunk a late block broke does not decide), the largest after, and
// non-finite samples.
class PeakWatch : public harness::BlockSink {
public:
    static constexpr int chunkFrames = 2400;

    void write(const juce::AudioBuffer<float>& block, int frames) override
    {
        for (int f = 0; f < frames; ++f, ++written) {
            float frameSize = 0.0f;
            for (int c = 0; c < block.getNumChannels(); ++c) {
                const float x = block.getSample(c, f);
                if (!std::isfinite(x)) {
                    nonFinite.fetch_add(1);
                    continue;
                }
                frameSize = std::max(frameSize, std::abs(x));
            }
            if (frameSize > 0.0f) carrying.store(true);
            const double t = static_cast<double>(written) / sampleRate;
            if (t >= 1.5 && t < stallsFrom) {
                if (written % chunkFrames == 0 && chunkPeaks.size() < chunkPeaks.capacity()) chunkPeaks.push_back(0.0f);
                if (!chunkPeaks.empty()) chunkPeaks.back() = std::max(chunkPeaks.back(), frameSize);
            } else if (t >= stallsFrom && frameSize > peak) {
                peak = frameSize;
                peakFrame = written;
            }
        }
    }
    [[nodiscard]] float steadyPeak()
    {
        if (chunkPeaks.empty()) return 0.0f;
        std::nth_element(chunkPeaks.begin(), chunkPeaks.begin() + static_cast<std::ptrdiff_t>(chunkPeaks.size() / 2), chunkPeaks.end());
        return chunkPeaks[chunkPeaks.size() / 2];
    }

    std::atomic<bool> carrying{false};
    std::atomic<long> nonFinite{0};
    // Audio thread while rendering, read after it (reserved: the audio thread does not allocate).
    std::vector<float> chunkPeaks = [] {
        std::vector<float> v;
        v.reserve(128);
        return v;
    }();
    float peak = 0.0f;
    std::int64_t written = 0, peakFrame = 0;
};

// A client that overruns its cycle on request, so that the server misses periods; it also
// measures the longest time between two cycles of the server.
class SlowClient {
public:
    SlowClient()
    {
        client = jack_client_open("stall-test-slow", JackNoStartServer, nullptr);
        if (client == nullptr) return;
        jack_set_process_callback(
            client,
            [](jack_nframes_t, void* self) {
                static_cast<SlowClient*>(self)->cycle();
                return 0;
            },
            this);
        jack_activate(client);
    }
    ~SlowClient()
    {
        if (client != nullptr) jack_client_close(client);
    }
    // [any thread] The next cycle lasts this long.
    void overrunOnce(std::chrono::microseconds length) { overrun.store(length.count()); }
    [[nodiscard]] double longestGapSeconds() const { return longestGap.load(); }
    void startMeasuring() { measuring.store(true); }

private:
    // [JACK thread] Sleeping here is the point: it is the misbehaving client.
    void cycle()
    {
        const auto now = Clock::now();
        if (measuring.load() && last != Clock::time_point{})
            longestGap.store(std::max(longestGap.load(), std::chrono::duration<double>(now - last).count()));
        last = now;
        if (const long us = overrun.exchange(0); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    }

    jack_client_t* client = nullptr;
    std::atomic<long> overrun{0};
    std::atomic<bool> measuring{false};
    std::atomic<double> longestGap{0.0};
    Clock::time_point last{};
};

// The chain's resampler's gap count, read without waiting for the graph mutex.
std::uint64_t gapsOf(ZuroProcessor& processor)
{
    std::uint64_t gaps = 0;
    while (!processor.tryWithChain([&](PluginProc* chain) {
        if (auto* zuro = dynamic_cast<DeviceZuroChain*>(chain)) gaps = zuro->resample4.gaps.load();
    }))
        std::this_thread::sleep_for(1ms);
    return gaps;
}

class DeviceStallsOverJack : public testing::Test {
protected:
    static void SetUpTestSuite() { messages = std::make_unique<harness::MessageThread>(); }
    static void TearDownTestSuite() { messages.reset(); }
    static inline std::unique_ptr<harness::MessageThread> messages;
};

// On a machine loaded far beyond its cores (14 busy processes on 6: 100 to 800 xruns, requests
// that find nothing, a target moving back and forth) the peak stays 1 to 5 dB over the steady one,
// under the address sanitizer too. Before, it broke through in most such runs (+8 to +15 dB):
// steps that the tracker itself put into the capsule signals where a read had delivered every
// frame up to the device's newest, whole, and silence (a break's dip), a fade-in from silence
// (after reads that delivered nothing) or a fade-out over a frame or two followed; and, with the
// slower sanitized code, periods that the array client rewrote while our late callback copied
// them. The array processor turns such a step into a click far louder than the signal.
TEST_F(DeviceStallsOverJack, GapsFromAStoppedArrayOrAServerMissingPeriodsAreNeverLouderThanTheSignal)
{
    Observer observer;
    if (!observer.connected()) GTEST_SKIP() << "no JACK server reachable";
    if (observer.rate() != sampleRate) GTEST_SKIP() << "the server runs at " << observer.rate() << " Hz";
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06x", static_cast<unsigned>(getpid()) & 0xffffffu);
    const std::string name = std::string("orbiphon ") + digits;
    Simulator simulator(name, {"--signal", "plane", "--azimuth", "90", "--elevation", "0", "--frequency", "1000",
                               "--level", "-20"});
    ASSERT_TRUE(simulator.running());
    ASSERT_TRUE(waitFor([&] { return observer.portsOf(name) == 84; }, 20s));
    SlowClient slow;
    ASSERT_TRUE(waitFor([&] { return observer.devicePorts() == 0; }, 1s));

    std::unique_ptr<ZuroProcessor> processor;
    onMessageThread([&] { processor = std::make_unique<ZuroProcessor>(); });
    ASSERT_EQ(processor->getInput(), name);
    processor->setOrder(1);
    {
        harness::HostHarness harness(*processor);
        harness.prepare(sampleRate, hostBlock);
        PeakWatch watch;
        harness::RenderOptions options;
        options.variableBlocks = false;
        const auto start = Clock::now();
        std::thread host([&] {
            Silence silence;
            harness.render(silence, watch, static_cast<std::int64_t>(renderSeconds * sampleRate), options);
        });

        // From `stallsFrom` on: the simulator stopped, or a cycle overrun, for 5 to 40 ms (below
        // the stall rule's 43 ms) every 0.5 to 1 s; at the end one stop of 0.1 to 0.5 s, which may
        // stall the device for good.
        const std::uint32_t seed = std::random_device{}();
        std::printf("seed %u\n", seed);
        std::mt19937 random(seed);
        std::uniform_real_distribution logLength(std::log(0.005), std::log(0.04));
        std::uniform_real_distribution pause(0.5, 1.0);
        const auto sleepUntil = [&](double t) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t)));
        };
        const auto lengthOf = [](double seconds) {
            return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
        };
        sleepUntil(stallsFrom);
        slow.startMeasuring();
        int stops = 0, overruns = 0;
        double t = stallsFrom;
        for (; t < renderSeconds - 3.0; t += pause(random)) {
            sleepUntil(t);
            if ((stops + overruns) % 2 == 0) {
                simulator.pause(lengthOf(std::exp(logLength(random))));
                ++stops;
            } else {
                slow.overrunOnce(lengthOf(std::exp(logLength(random))));
                ++overruns;
            }
        }
        const double shortStallsEnd = t;
        const bool stayedThroughShortStalls = processor->getInput() == name;
        const double longestShortGap = slow.longestGapSeconds();
        // Counted before the long stop, which may take the input off the device and with it the
        // chain that counted them.
        const std::uint64_t gaps = gapsOf(*processor);
        sleepUntil(t);
        simulator.pause(lengthOf(std::uniform_real_distribution(0.1, 0.5)(random)));
        host.join();
        const bool stayed = processor->getInput() == name;
        const float steadyPeak = watch.steadyPeak();
        std::printf("steady peak %.4f, peak %.4f (%+.1f dB) at %.2f s; %ld non-finite; %d stops, %d overruns, %llu gaps counted "
                    "in the short stalls, %ld xruns; longest server gap %.1f ms in the short stalls (until %.1f s), %.1f ms in all; "
                    "input %s through the short stalls, %s at the end\n",
                    steadyPeak, watch.peak, 20.0 * std::log10(watch.peak / steadyPeak),
                    static_cast<double>(watch.peakFrame) / sampleRate, watch.nonFinite.load(), stops, overruns,
                    static_cast<unsigned long long>(gaps), observer.xruns.load(), longestShortGap * 1e3, shortStallsEnd,
                    slow.longestGapSeconds() * 1e3, stayedThroughShortStalls ? "stayed on the device" : "fell back",
                    stayed ? "still the device" : processor->getInput().c_str());
        ASSERT_TRUE(watch.carrying.load()) << "the device never fed the outputs";
        if (steadyPeak < 0.01f) GTEST_SKIP() << "no steady output before the stalls: the server keeps no time here";
        EXPECT_LE(watch.peak, 2.0f * steadyPeak) << "at " << static_cast<double>(watch.peakFrame) / sampleRate << " s";
        EXPECT_EQ(watch.nonFinite.load(), 0);
        // The stall rule: more than 8 device periods without a callback.
        const double stallLimit = 8.0 * hostBlock / sampleRate;
        EXPECT_TRUE(stayedThroughShortStalls || longestShortGap > stallLimit)
            << "the input fell back although the server never went quiet for " << stallLimit * 1e3 << " ms";
        if (stayedThroughShortStalls) {
            EXPECT_GT(gaps, 0u) << "stalls this long leave gaps";
        }
    }
    onMessageThread([&] { processor.reset(); });
}

}  // namespace
}  // namespace tavrin::test
