// The processor fed by the array simulator over JACK while the host harness runs its audio
// thread 50 ppm fast or slow against the server's clock, as two independent crystals do. After
// the tracker settles, the raw output must be the simulated sine without a skipped or repeated
// frame, and the delay from device to host output must stay within one host block.
//
// How long each case runs: ORBIPHON_DRIFT_SECONDS (default 45), of which the first
// ORBIPHON_DRIFT_SETTLE_SECONDS (default 15) settle; ORBIPHON_DRIFT_TRACE traces the tracker
// and the server (TrackerTrace). The host's pace is set against the server's clock as measured
// (the server keeps its own time). Only stretches where the server kept time are judged (no
// xrun, no cycle off its beat, no device block late, within a second); skipped when no JACK
// server is reachable or when too little is left to judge (a loaded machine without real-time
// scheduling), since the server's own losses could not be told apart. Long runs by hand:
// bench/RESULTS.md.

#include "graph/buffertracker.h"
#include "input/AudioDevice.h"
#include "plugin/ZuroProcessor.h"
#include "tools/harness/HostHarness.h"
#include "tools/harness/MessageThread.h"

#include "JackRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

constexpr double sampleRate = 48000.0;
constexpr int hostBlock = 256;
// The simulator loops 2^15 frames and rounds the tone to whole cycles per loop: 683 cycles,
// 1000.488 Hz at 48 kHz.
constexpr int loopFrames = 1 << 15;
constexpr int loopCycles = 683;
constexpr double toneHz = loopCycles * sampleRate / loopFrames;
constexpr int chunkFrames = 480;         // phase measurements: 10 ms
constexpr int stretchFrames = 12000;     // xrun bookkeeping: 0.25 s
constexpr int capsule = 80;              // a raw channel without header bits

template <typename T>
std::vector<T> reserved(std::size_t capacity)
{
    std::vector<T> empty;
    empty.reserve(capacity);
    return empty;
}

class Silence : public harness::BlockSource {
public:
    void read(juce::AudioBuffer<float>& block, int frames) override { block.clear(0, frames); }
};

// Watches one raw channel on the audio thread. A sine obeys x[n+1] + x[n-1] = 2 cos(w) x[n]; a
// skipped or repeated frame breaks that by about the amplitude times the phase step (0.13 rad
// at 1 kHz), while the drift itself leaves under 1e-6 of the amplitude. The tone's phase per
// 10 ms chunk (demodulated at its exact frequency) gives the delay from the device's clock to
// the host's.
class DriftCheck : public harness::BlockSink {
public:
    DriftCheck(const Observer& observer, const std::atomic<long>& lateDeviceBlocks, std::int64_t settleFrames)
        : observer(observer), lateDeviceBlocks(lateDeviceBlocks), settleFrames(settleFrames)
    {
        for (int k = 0; k < loopFrames; ++k)
            rotor[static_cast<std::size_t>(k)] = std::polar(1.0, -2.0 * std::numbers::pi * k / loopFrames);
    }

    void write(const juce::AudioBuffer<float>& block, int frames) override
    {
        const float* samples = block.getReadPointer(capsule);
        // The tone never rests on zero for a block: such a block is one the processor silenced.
        if (frames > 0 && std::all_of(samples, samples + frames, [](float x) { return x == 0.0f; }) &&
            silentBlocks.size() < silentBlocks.capacity())
            silentBlocks.push_back(this->frames);
        for (int f = 0; f < frames; ++f) take(samples[f]);
    }

    // First frames of the blocks that came out all zeros (reserved: the audio thread does not
    // allocate).
    std::vector<std::int64_t> silentBlocks = reserved<std::int64_t>(4096);

    struct Result {
        std::int64_t judgedFrames = 0;   // settled frames away from server disturbances
        std::int64_t glitches = 0;       // broken frames among them
        std::int64_t firstGlitch = -1;   // frame index
        std::vector<std::int64_t> glitchFrames;  // the first few judged ones
        std::vector<float> glitchSizes;          // their residuals, in thresholds
        double worstLatencySpread = 0.0; // seconds, largest over the xrun-free runs
        double spreadJudgedSeconds = 0.0; // of settled delay measurements behind it
        double measuredPpm = 0.0;        // host rate against the device's, from the tone
        long xruns = 0;                  // xruns, off-beat cycles and late device blocks
        std::int64_t stretches = 0, stretchesWithXruns = 0;
    };

    // After the render: the verdict, given the harness's pace and the server's, both against
    // the steady clock.
    [[nodiscard]] Result result(double speed, double serverSpeed) const
    {
        Result r;
        const std::size_t stretchCount = stretchXruns.size();
        r.stretches = static_cast<std::int64_t>(stretchCount);
        // A stretch is clean when no disturbance came within 1 s of it (the notification may
        // come late): a late or lost period is the server's own loss. Outside those, the
        // tracker must take the displaced lag in without a glitch.
        constexpr std::size_t before = 4, after = 4;
        std::vector<bool> clean(stretchCount, true);
        for (std::size_t k = 0; k < stretchCount; ++k) {
            const long previous = k == 0 ? xrunsAtStart : stretchXruns[k - 1];
            if (stretchXruns[k] == previous) continue;
            ++r.stretchesWithXruns;
            for (std::size_t j = k >= before ? k - before : 0; j <= std::min(stretchCount - 1, k + after); ++j)
                clean[j] = false;
        }
        r.xruns = stretchCount == 0 ? 0 : stretchXruns.back() - xrunsAtStart;
        const auto stretchOf = [](std::int64_t frame) { return static_cast<std::size_t>(frame / stretchFrames); };
        for (std::size_t k = static_cast<std::size_t>(settleFrames / stretchFrames); k < stretchCount; ++k)
            if (clean[k]) r.judgedFrames += stretchFrames;
        for (std::size_t g = 0; g < glitchFrames.size(); ++g) {
            const std::int64_t frame = glitchFrames[g];
            if (frame < settleFrames || stretchOf(frame) >= stretchCount || !clean[stretchOf(frame)]) continue;
            if (r.glitches++ == 0) r.firstGlitch = frame;
            if (r.glitchFrames.size() < 8) {
                r.glitchFrames.push_back(frame);
                r.glitchSizes.push_back(glitchSizes[g]);
            }
        }

        // Delay in seconds, up to a constant: host time of the chunk minus device time of its
        // content (the tone's unwrapped phase). Judged per run of clean stretches, each settled
        // as the start is: a server that lost periods displaced the lag, and the tracker takes
        // the new one in from a lag window that still holds the stall, then slews off the rest.
        // The tone's drift against its nominal phase is summed over the same runs: across a
        // disturbance the phase may jump.
        double unwrapped = 0.0, previous = 0.0, low = INFINITY, high = -INFINITY;
        double runStartPhase = 0.0, driftCycles = 0.0, driftSeconds = 0.0;
        std::int64_t runStartFrame = -1;
        const auto endRun = [&](double phase, std::int64_t frame) {
            if (high >= low) r.worstLatencySpread = std::max(r.worstLatencySpread, high - low);
            if (runStartFrame >= 0 && frame > runStartFrame) {
                driftCycles += (phase - runStartPhase) / (2.0 * std::numbers::pi);
                driftSeconds += static_cast<double>(frame - runStartFrame) / sampleRate;
            }
            low = INFINITY, high = -INFINITY;
            runStartFrame = -1;
        };
        double lastCleanPhase = 0.0;
        std::int64_t lastCleanFrame = -1;
        for (std::size_t j = 0; j < chunkPhases.size(); ++j) {
            const double phase = std::arg(chunkPhases[j]);
            double step = phase - previous;
            step -= 2.0 * std::numbers::pi * std::round(step / (2.0 * std::numbers::pi));
            unwrapped = j == 0 ? phase : unwrapped + step;
            previous = phase;
            const std::int64_t frame = static_cast<std::int64_t>(j) * chunkFrames;
            if (frame < settleFrames) continue;
            if (stretchOf(frame) >= stretchCount || !clean[stretchOf(frame)]) {
                endRun(lastCleanPhase, lastCleanFrame);
                continue;
            }
            const double hostSeconds = static_cast<double>(frame) / (sampleRate * speed);
            const double deviceSeconds =
                (static_cast<double>(frame) / sampleRate + unwrapped / (2.0 * std::numbers::pi * toneHz)) / serverSpeed;
            const double delay = hostSeconds - deviceSeconds;
            if (runStartFrame < 0) runStartFrame = frame, runStartPhase = unwrapped;
            if (frame - runStartFrame >= settleFrames || runStartFrame <= settleFrames) {
                low = std::min(low, delay);
                high = std::max(high, delay);
                r.spreadJudgedSeconds += chunkFrames / sampleRate;
            }
            lastCleanFrame = frame, lastCleanPhase = unwrapped;
        }
        endRun(lastCleanPhase, lastCleanFrame);
        // The tone runs slow in host frames by the ratio of host to device rate.
        if (driftSeconds > 0.0) r.measuredPpm = -driftCycles / (driftSeconds * toneHz) * 1e6;
        return r;
    }

private:
    void take(float sample)
    {
        const std::int64_t n = frames++;
        if (n == 0) xrunsAtStart = disturbances();
        const double x = sample;
        if (n >= 2) {
            const double residual = older + x - 2.0 * std::cos(2.0 * std::numbers::pi * toneHz / sampleRate) * old;
            if (std::abs(residual) > threshold && glitchFrames.size() < glitchFrames.capacity()) {
                glitchFrames.push_back(n - 1);
                glitchSizes.push_back(static_cast<float>(std::abs(residual) / threshold));
            }
        }
        older = old;
        old = x;
        accumulator += x * rotor[static_cast<std::size_t>((n * loopCycles) % loopFrames)];
        if ((n + 1) % chunkFrames == 0) {
            chunkPhases.push_back(accumulator);
            // The tone's amplitude sets the bar: 1 % of a one-frame phase step.
            const double amplitude = 2.0 * std::abs(accumulator) / chunkFrames;
            threshold = std::max(1e-5, 0.01 * amplitude * 2.0 * std::numbers::pi * toneHz / sampleRate);
            accumulator = {};
        }
        if ((n + 1) % stretchFrames == 0) stretchXruns.push_back(disturbances());
    }

    // Server xruns, cycles off the beat and device blocks late so far.
    [[nodiscard]] long disturbances() const
    {
        return observer.xruns.load() + observer.offbeatCycles.load() + lateDeviceBlocks.load();
    }

    const Observer& observer;
    const std::atomic<long>& lateDeviceBlocks;
    const std::int64_t settleFrames;
    std::vector<std::complex<double>> rotor = std::vector<std::complex<double>>(loopFrames);

    // Audio thread only while rendering.
    std::int64_t frames = 0;
    double older = 0.0, old = 0.0, threshold = 1e-5;
    std::complex<double> accumulator{};
    std::vector<std::complex<double>> chunkPhases;
    // Broken frames and their residuals in thresholds (reserved: the audio thread does not
    // allocate).
    std::vector<std::int64_t> glitchFrames = reserved<std::int64_t>(1 << 16);
    std::vector<float> glitchSizes = reserved<float>(1 << 16);
    std::vector<long> stretchXruns;  // server disturbances seen by the end of each stretch
    long xrunsAtStart = 0;
};

// The device chain's tracker; it stays in place while the input and order do not change.
BufferTracker* trackerOf(ZuroProcessor& processor)
{
    BufferTracker* tracker = nullptr;
    while (!processor.tryWithChain([&](PluginProc* chain) { tracker = chain != nullptr ? chain->getBufferTracker() : nullptr; }))
        std::this_thread::sleep_for(1ms);
    return tracker;
}

// Device blocks that arrived more than a beat and half a server period after the one before: the
// device's own client missed its beat (the observer, another client, need not have). Blocks are
// stamped with the callback that completes them, so the beat is the longer of the server period
// and the block. The tracker's time stamps show it; polled often enough that its ring never laps
// a poll.
class LateDeviceBlocks {
public:
    LateDeviceBlocks(const BufferTracker& tracker, double serverPeriod) : tracker(tracker), serverPeriod(serverPeriod) {}

    void poll()
    {
        const std::size_t times = tracker.deviceTimes.written();
        if (times < read || times > read + tracker.deviceTimes.size()) read = times > 0 ? times - 1 : 0;
        for (; read + 1 < times; ++read) {
            const double gap = std::chrono::duration<double>(tracker.deviceTimes.load(read + 1) - tracker.deviceTimes.load(read)).count();
            if (gap > std::max(tracker.devicePeriod, serverPeriod) + 0.5 * serverPeriod) count.fetch_add(1);
        }
    }

    std::atomic<long> count{0};

private:
    const BufferTracker& tracker;
    const double serverPeriod;
    std::size_t read = 0;
};

// ORBIPHON_DRIFT_TRACE: what the tracker and the server do, read without the graph mutex (a
// reader holding it would silence the host blocks it overlaps). Events as they happen: server
// disturbances, device blocks arriving more than 1.5 periods after the previous one, restarts
// of the tracking, steps of the latency estimate; once a second the announced device rate, the
// estimate and the FIFO's fill beyond the target.
class TrackerTrace {
public:
    static constexpr double interval = 0.05;  // seconds between polls

    TrackerTrace(const Observer& observer, BufferTracker* tracker) : observer(observer), tracker(tracker) {}

    void poll(double t)
    {
        const long disturbances = observer.xruns.load() + observer.offbeatCycles.load();
        if (disturbances != lastDisturbances)
            std::printf("%8.2f s: server xruns %ld, off-beat cycles %ld\n", t, observer.xruns.load(), observer.offbeatCycles.load());
        lastDisturbances = disturbances;
        if (tracker == nullptr) return;
        traceDeviceGaps(t);
        const std::uint64_t requests = tracker->requests.load();
        if (requests < lastRequests) {
            std::printf("%8.2f s: the tracking restarted (%llu requests, then %llu)\n", t,
                        static_cast<unsigned long long>(lastRequests), static_cast<unsigned long long>(requests));
            latenciesRead = 0;
            lastLatency = NAN;
        }
        lastRequests = requests;
        traceLatencySteps(t);
        recordFills(t);
        if (static_cast<int>(t) != lastSecond) {
            lastSecond = static_cast<int>(t);
            const std::size_t fills = tracker->fillHistory.written();
            std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
            for (std::size_t k = fills > 16 ? fills - 16 : 0; k < fills; ++k) lowest = std::min(lowest, tracker->fillHistory.load(k));
            std::printf("%4d s: %.3f Hz, latency %.3f ms, lowest fill of 16 requests %lld frames, %llu requests\n", lastSecond,
                        tracker->out.fs, std::isfinite(lastLatency) ? lastLatency * 1e3 : 0.0,
                        fills > 0 ? static_cast<long long>(lowest) : 0LL, static_cast<unsigned long long>(requests));
        }
    }

    // The fill of every request within `window` seconds of `t` (poll times, so a request's
    // time is known to a poll interval).
    void printFillsAround(double t, double window) const
    {
        std::printf("fills around %.3f s:", t);
        for (const auto& [time, fill] : fills)
            if (std::abs(time - t) <= window) std::printf(" %lld", static_cast<long long>(fill));
        std::printf("\n");
    }

private:
    void recordFills(double t)
    {
        const std::size_t written = tracker->fillHistory.written();
        if (written > fillsRead + tracker->fillHistory.size()) fillsRead = written - tracker->fillHistory.size();
        for (; fillsRead < written; ++fillsRead) fills.emplace_back(t, tracker->fillHistory.load(fillsRead));
    }

    void traceDeviceGaps(double t)
    {
        const std::size_t times = tracker->deviceTimes.written();
        if (times < timesRead || times > timesRead + tracker->deviceTimes.size() / 2) timesRead = times > 1 ? times - 1 : 0;
        for (; timesRead + 1 < times; ++timesRead) {
            const double gap =
                std::chrono::duration<double>(tracker->deviceTimes.load(timesRead + 1) - tracker->deviceTimes.load(timesRead)).count();
            if (gap > 1.5 * std::max(tracker->devicePeriod, hostBlock / sampleRate)) std::printf("%8.2f s: device block %.2f ms after the previous one\n", t, gap * 1e3);
        }
    }

    void traceLatencySteps(double t)
    {
        const std::size_t latencies = tracker->latencyHistory.written();
        if (latencies < latenciesRead) latenciesRead = 0;
        if (latencies > latenciesRead + tracker->latencyHistory.size()) latenciesRead = latencies - tracker->latencyHistory.size();
        for (; latenciesRead < latencies; ++latenciesRead) {
            const double latency = tracker->latencyHistory.load(latenciesRead);
            if (std::isfinite(lastLatency) && std::abs(latency - lastLatency) > 0.2e-3)
                std::printf("%8.2f s: latency estimate %.3f -> %.3f ms\n", t, lastLatency * 1e3, latency * 1e3);
            lastLatency = latency;
        }
    }

    const Observer& observer;
    BufferTracker* const tracker;
    long lastDisturbances = 0;
    std::uint64_t lastRequests = 0;
    std::size_t timesRead = 0, latenciesRead = 0, fillsRead = 0;
    std::vector<std::pair<double, std::int64_t>> fills;
    double lastLatency = NAN;
    int lastSecond = 0;
};

double secondsFromEnvironment(const char* variable, double fallback)
{
    const char* text = std::getenv(variable);
    return text != nullptr ? std::atof(text) : fallback;
}

class ClockDriftOverJack : public testing::TestWithParam<double> {
protected:
    static void SetUpTestSuite() { messages = std::make_unique<harness::MessageThread>(); }
    static void TearDownTestSuite() { messages.reset(); }

    static inline std::unique_ptr<harness::MessageThread> messages;
};

// Run by hand (--gtest_also_run_disabled_tests): it needs minutes of a JACK server keeping good
// time, which a loaded or small machine does not give (figures in bench/RESULTS.md).
TEST_P(ClockDriftOverJack, DISABLED_NoFrameIsSkippedOrRepeatedAndTheDelayStaysWithinOneBlock)
{
    const double ppm = GetParam();
    Observer observer;
    if (!observer.connected()) GTEST_SKIP() << "no JACK server reachable";
    if (observer.rate() != sampleRate) GTEST_SKIP() << "the server runs at " << observer.rate() << " Hz";
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06x", static_cast<unsigned>(getpid()) & 0xffffffu);
    const std::string name = std::string("orbiphon ") + digits;
    Simulator simulator(name, {"--signal", "plane", "--azimuth", "30", "--frequency", "1000", "--level", "-20"});
    ASSERT_TRUE(waitFor([&] { return observer.portsOf(name) == 84; }, 20s));

    std::unique_ptr<ZuroProcessor> processor;
    onMessageThread([&] { processor = std::make_unique<ZuroProcessor>(); });
    ASSERT_EQ(processor->getInput(), name);
    processor->setOrder(-1);
    {
        harness::HostHarness harness(*processor);
        harness.prepare(sampleRate, hostBlock);
        const double settle = secondsFromEnvironment("ORBIPHON_DRIFT_SETTLE_SECONDS", 15.0);
        const double seconds = std::max(secondsFromEnvironment("ORBIPHON_DRIFT_SECONDS", 45.0), settle + 5.0);
        BufferTracker* const tracker = trackerOf(*processor);
        ASSERT_NE(tracker, nullptr);
        LateDeviceBlocks lateBlocks(*tracker, hostBlock / sampleRate);
        DriftCheck check(observer, lateBlocks.count, static_cast<std::int64_t>(settle * sampleRate));
        Silence silence;
        // The host is paced against the server's clock as measured, not the steady clock: a
        // host's crystal runs against the array's, whatever either runs against a third.
        observer.restartClockFit();
        std::this_thread::sleep_for(10s);
        const double serverSpeedBefore = observer.serverSpeed();
        ASSERT_GT(serverSpeedBefore, 0.99);
        harness::RenderOptions options;
        options.speed = serverSpeedBefore * (1.0 + ppm * 1e-6);
        // A host's interface clocks every callback with the same block.
        options.variableBlocks = false;
        observer.restartClockFit();
        const auto renderStart = Clock::now();
        std::atomic<bool> rendered{false};
        std::thread host([&] {
            harness.render(silence, check, static_cast<std::int64_t>(seconds * sampleRate), options);
            rendered.store(true);
        });
        std::unique_ptr<TrackerTrace> trace;
        if (std::getenv("ORBIPHON_DRIFT_TRACE") != nullptr) {
            std::setvbuf(stdout, nullptr, _IOLBF, 0);
            trace = std::make_unique<TrackerTrace>(observer, tracker);
        }
        for (int tick = 1; !rendered.load(); ++tick) {
            const double t = tick * TrackerTrace::interval;
            std::this_thread::sleep_until(renderStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t)));
            lateBlocks.poll();
            if (trace) trace->poll(t);
        }
        host.join();
        const double serverSpeed = observer.serverSpeed();
        // What the host ran at against the server over the whole render.
        const double hostPpm = (options.speed / serverSpeed - 1.0) * 1e6;

        const DriftCheck::Result r = check.result(options.speed, serverSpeed);
        std::printf("judged glitches at (s):");
        for (std::size_t k = 0; k < r.glitchFrames.size(); ++k)
            std::printf(" %.4f (%.0f times the bar)", static_cast<double>(r.glitchFrames[k]) / sampleRate, r.glitchSizes[k]);
        std::printf("\n");
        if (trace)
            for (const std::int64_t frame : r.glitchFrames) trace->printFillsAround(static_cast<double>(frame) / sampleRate, 0.1);
        std::printf("silent host blocks after settling (s):");
        for (const std::int64_t frame : check.silentBlocks)
            if (frame >= static_cast<std::int64_t>(settle * sampleRate)) std::printf(" %.3f", static_cast<double>(frame) / sampleRate);
        std::printf("\n");
        double announced = 0.0;
        const bool seen = processor->tryWithChain([&](PluginProc* chain) {
            if (chain != nullptr && chain->getBufferTracker() != nullptr) announced = chain->getBufferTracker()->out.fs;
        });
        if (seen) std::printf("the tracker announces the device at %.3f Hz of host time\n", announced);
        std::printf("server clock %+.1f ppm against the steady clock (%+.1f ppm before the render); the host ran at "
                    "%+.1f ppm against it\n",
                    (serverSpeed - 1.0) * 1e6, (serverSpeedBefore - 1.0) * 1e6, hostPpm);
        std::printf("%+.0f ppm asked, %+.1f ppm measured: %.1f s judged of %.0f s after %.0f s settling, "
                    "%lld glitches (first at frame %lld), delay spread %.3f ms over %.0f s, %ld disturbances (server xruns, off-beat cycles, %ld late device blocks) in %lld of %lld stretches\n",
                    ppm, r.measuredPpm, static_cast<double>(r.judgedFrames) / sampleRate, seconds - settle, settle,
                    static_cast<long long>(r.glitches), static_cast<long long>(r.firstGlitch),
                    r.worstLatencySpread * 1e3, r.spreadJudgedSeconds, r.xruns, lateBlocks.count.load(), static_cast<long long>(r.stretchesWithXruns),
                    static_cast<long long>(r.stretches));
        // A JACK cycle missed by more than 8 periods stalls the device, which then falls back
        // to "none" as it should; only a server without such gaps can show the drift.
        if (processor->getInput() != name)
            GTEST_SKIP() << "the device stalled and the input fell back to \"" << processor->getInput() << "\" ("
                         << r.xruns << " disturbances)";
        if (static_cast<double>(r.judgedFrames) < 0.5 * (seconds - settle) * sampleRate)
            GTEST_SKIP() << "the JACK server kept poor time in most stretches (" << r.xruns << " disturbances)";
        EXPECT_EQ(r.glitches, 0);
        EXPECT_LE(r.worstLatencySpread, hostBlock / sampleRate);
        // The tone, resampled onto the host's clock, runs slow by the host's lead over the server.
        EXPECT_NEAR(r.measuredPpm, hostPpm, 20.0) << "the chain did not follow the device clock";
    }
    onMessageThread([&] { processor.reset(); });
}

INSTANTIATE_TEST_SUITE_P(HostFastAndSlow, ClockDriftOverJack, testing::Values(50.0, -50.0),
                         [](const testing::TestParamInfo<double>& param) {
                             return std::string(param.param > 0 ? "Plus" : "Minus") +
                                    std::to_string(static_cast<int>(std::abs(param.param))) + "ppm";
                         });

}  // namespace
}  // namespace tavrin::test
