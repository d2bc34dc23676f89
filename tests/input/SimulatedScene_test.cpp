// The product's job on a simulated recording: three noise sources on the as-built array with
// capsule self-noise and the array's header (31 °C), through the host-fed order-5 chain; the
// analysis must find every source where it is, equal levels in every order within the band
// the array resolves, the sources' level in order 0, the temperature from the header, and the
// output delayed by exactly the latency the chain reports.

#include "ChainHost.h"

#include "BandCovariance.h"
#include "DelaySearch.h"
#include "OrderLevels.h"
#include "Recording.h"
#include "SourceSearch.h"

#include "array/metadata.h"
#include "graph/ParPool.h"
#include "input/PluginRawInputZuro2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

constexpr int capsules = 84;
constexpr int order = 5;
constexpr int channels = 36;
constexpr double fs = 48000.0;

struct SceneRun {
    std::vector<float> output;  // frames x 36
    std::vector<float> omni;    // the sources at the centre, same frames
    double latencyFrames = 0.0;
    double temperature = 0.0;
    std::uint64_t silencedFrames = 0;  // put in by the output for frames that came too late
};

// Host blocks of hostN frames, or (with `varyingSeed`) a first block of hostN frames and then
// sizes drawn from 1..hostN, as hosts may send.
SceneRun runScene(const arraysim::RecordingSpec& spec, int hostN, int periods,
                  std::optional<std::uint32_t> varyingSeed = {})
{
    const auto recording = arraysim::simulateRecording(spec);
    const auto period = spec.periodFrames;
    ParPool pool(64, 2);
    PluginRawInputZuro2 chain(order, &pool);
    ChainHost host;
    host.wire(chain, true);
    host.prepare(fs, hostN, capsules, chain.out.nch);
    // Each block waits for the worker to take it, so the output does not depend on scheduling.
    host.afterPush = [&] {
        while (chain.threadFilter.sampleFifo.readable() != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    };
    SceneRun run;
    const std::size_t total = period * static_cast<std::size_t>(periods);
    std::vector<float> input(static_cast<std::size_t>(hostN) * capsules);
    std::mt19937 random(varyingSeed.value_or(0));
    std::uniform_int_distribution<int> size(1, hostN);
    for (std::size_t start = 0, frames = static_cast<std::size_t>(hostN); start + frames <= total;
         start += frames, frames = static_cast<std::size_t>(varyingSeed ? size(random) : hostN)) {
        for (std::size_t f = 0; f < frames; ++f) {
            const std::size_t at = (start + f) % period;
            std::copy_n(recording.capsules.begin() + static_cast<std::ptrdiff_t>(at * capsules), capsules,
                        input.begin() + static_cast<std::ptrdiff_t>(f * capsules));
            run.omni.push_back(recording.omni[at]);
        }
        const mtrixref<float, 2> out = host.process(input.data(), static_cast<int>(frames));
        // The sink's block holds the frames asked for (a whole prepared block when they were fewer).
        EXPECT_GE(out.dim[0], frames);
        run.output.insert(run.output.end(), out.data, out.data + std::min(out.size(), frames * channels));
    }
    run.latencyFrames = chain.getLatency().value_or(-1.0) * fs;
    run.temperature = chain.zuro.getTemperature();
    run.silencedFrames = chain.output.silencedFrames();
    return run;
}

std::vector<float> channelZero(const std::vector<float>& output)
{
    std::vector<float> out(output.size() / channels);
    for (std::size_t t = 0; t < out.size(); ++t) out[t] = output[t * channels];
    return out;
}

TEST(SimulatedScene, SourcesLevelsTemperatureAndLatencyAreFoundInTheOrderFiveOutput)
{
    arraysim::RecordingSpec spec;
    spec.sources = {{30.0, 10.0, -26.0}, {150.0, -20.0, -29.0}, {-100.0, 45.0, -32.0}};
    spec.temperatureC = 31.0;
    spec.periodFrames = std::size_t{1} << 15;
    spec.noiseCurve = productRecord(2).spectrumCurve;
    spec.noiseStepHz = productRecord(2).curveStepHz;
    spec.seed = 19;
    std::printf("noise seed %llu\n", static_cast<unsigned long long>(spec.seed));
    const SceneRun run = runScene(spec, 256, 4);
    ASSERT_EQ(run.output.size(), run.omni.size() * channels);

    EXPECT_NEAR(run.temperature, 31.0, 1.0 / 256.0);

    const std::size_t settled = 24000;
    const auto covariance = analyse::bandCovariance(run.output, channels, fs, {3000.0, 12000.0}, settled);
    const auto found = analyse::findSources(covariance, order, 3);
    std::vector<arraysim::Vec3> truth;
    for (const auto& s : spec.sources) truth.push_back(arraysim::directionOf(s.azimuthDeg, s.elevationDeg));
    const auto pairs = analyse::pairSources(truth, found);
    for (std::size_t i = 0; i < truth.size(); ++i) {
        ASSERT_GE(pairs[i], 0) << "source " << i << " not found";
        const auto& f = found[static_cast<std::size_t>(pairs[i])];
        const double error = analyse::angleDeg(truth[i], f.direction);
        std::printf("source %zu: found %.2f, %.2f deg, error %.2f deg\n", i, analyse::azimuthDeg(f.direction),
                    analyse::elevationDeg(f.direction), error);
        EXPECT_LT(error, 0.5) << "source " << i;
    }

    const auto levels = analyse::orderLevelsDb(covariance, order);
    for (int n = 1; n <= order; ++n) {
        std::printf("order %d: %+.2f dB against order 0\n", n, levels[static_cast<std::size_t>(n)] - levels[0]);
        EXPECT_NEAR(levels[static_cast<std::size_t>(n)], levels[0], 0.75) << "order " << n;
    }
    // Order 0 carries the pressure at the centre at unit gain, low, middle and high.
    for (const double hz : {300.0, 1000.0, 6000.0}) {
        const analyse::Band band{hz * 0.8, hz * 1.25};
        const auto out = analyse::bandCovariance(run.output, channels, fs, band, settled);
        const auto centre = analyse::bandCovariance(run.omni, 1, fs, band, settled);
        const double gainDb = 10.0 * std::log10(out.at(0, 0) / centre.at(0, 0));
        std::printf("order 0 around %.0f Hz: %+.2f dB against the sources at the centre\n", hz, gainDb);
        EXPECT_NEAR(gainDb, 0.0, 0.5) << hz << " Hz";
    }

    const auto delay = analyse::findDelay(run.omni, channelZero(run.output), 12000);
    std::printf("latency %.2f frames reported, %ld measured (correlation %.2f)\n", run.latencyFrames, delay.frames,
                delay.correlation);
    EXPECT_EQ(static_cast<double>(delay.frames), std::round(run.latencyFrames));
    EXPECT_GT(delay.correlation, 0.5);
}

// Hosts may send any block length up to the prepared one. The delay must be the reported
// latency whatever the sequence, for prepared lengths below, at and above the 4 ms hop, at
// multiples and fractions of it and at lengths sharing nothing with it (191, 193, 383).
TEST(SimulatedScene, FixedAndVaryingHostBlocksAreDelayedByTheReportedLatency)
{
    arraysim::RecordingSpec spec;
    spec.sources = {{30.0, 10.0, -26.0}};
    spec.periodFrames = std::size_t{1} << 13;
    for (const int hostN : {1, 64, 128, 191, 192, 193, 200, 256, 383, 384, 512, 1024}) {
        for (const bool varying : {false, true}) {
            const std::uint32_t seed = 7 + static_cast<std::uint32_t>(hostN);
            if (varying) std::printf("prepared %d: block-size seed %u\n", hostN, seed);
            const SceneRun run = runScene(spec, hostN, 3, varying ? std::optional(seed) : std::nullopt);
            const auto delay = analyse::findDelay(run.omni, channelZero(run.output), 4000);
            EXPECT_EQ(static_cast<double>(delay.frames), std::round(run.latencyFrames))
                << "prepared " << hostN << (varying ? ", varying" : ", fixed");
            EXPECT_GT(delay.correlation, 0.5) << "prepared " << hostN;
            EXPECT_EQ(run.silencedFrames, 0u) << "prepared " << hostN << ": every request found its frames";
        }
    }
}

}  // namespace
}  // namespace tavrin::test
