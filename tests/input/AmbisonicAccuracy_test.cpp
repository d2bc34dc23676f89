// End to end: a plane wave on the simulated array through the ambisonic chains, against its
// ideal encoding Y(u)·s(t) delayed by the latency the chain reports; the device-fed chains
// against the host-fed one, level included.

#include "ChainHost.h"
#include "ChainSignals.h"
#include "DeviceFeed.h"
#include "PlaneWaveRig.h"

#include "graph/ParPool.h"
#include "input/DeviceZuroChain.h"
#include "input/HardwareInputZuro2.h"
#include "input/HardwareInputZuroPre2.h"
#include "input/PluginRawInputZuro2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

constexpr int capsules = 84;
constexpr int order = 5;
constexpr std::size_t channels = 36;

// Runs `seconds` of the plane wave through a host-fed chain in host blocks of `hostN`; with
// `inlineOnly` the ThreadFilter's worker is stopped, else each block waits for the worker to
// take it (so the output does not depend on scheduling). Returns the output and the latency in
// frames.
struct HostRun {
    std::vector<float> output;
    double latencyFrames = 0.0;
};

HostRun runHostFed(const PlaneWaveRig& wave, int hostN, double seconds, bool inlineOnly = false, int chainOrder = order)
{
    ParPool pool(64, 2);
    PluginRawInputZuro2 chain(chainOrder, &pool);
    ChainHost host;
    host.wire(chain, true);
    host.prepare(wave.fs, hostN, capsules, chain.out.nch);
    if (inlineOnly) chain.threadFilter.stopThread();
    HostRun run;
    const auto blocks = static_cast<std::int64_t>(seconds * wave.fs / hostN);
    const auto outputs = static_cast<std::size_t>(chain.out.nch);
    run.output.reserve(static_cast<std::size_t>(blocks * hostN) * outputs);
    for (std::int64_t j = 0; j < blocks; ++j) {
        const std::vector<float> input = wave.block(j * hostN, hostN);
        host.afterPush = [&] {
            while (chain.threadFilter.sampleFifo.readable() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        };
        const mtrixref<float, 2> out = host.process(input.data(), hostN);
        EXPECT_EQ(out.dim[0], static_cast<std::size_t>(hostN));
        run.output.insert(run.output.end(), out.data, out.data + out.size());
        run.output.resize(static_cast<std::size_t>((j + 1) * hostN) * outputs);
    }
    run.latencyFrames = chain.getLatency().value_or(-1.0) * wave.fs;
    return run;
}

// Error energy of the output channels [first, end) against Y(u)·s(t − delay), relative to the
// ideal's energy, in dB, from frame `from` on.
double relativeErrorDb(const PlaneWaveRig& wave, const std::vector<float>& output, std::int64_t delay, std::size_t from,
                       std::size_t first = 0, std::size_t end = channels)
{
    double error = 0.0, ideal = 0.0;
    const std::size_t frames = output.size() / channels;
    for (std::size_t f = from; f < frames; ++f)
        for (std::size_t m = first; m < end; ++m) {
            const double y = wave.ideal(static_cast<std::int64_t>(f) - delay, m);
            const double d = output[f * channels + m] - y;
            error += d * d;
            ideal += y * y;
        }
    return 10.0 * std::log10(error / ideal);
}

// Energy of a − b (b read `shift` frames later), relative to a's, in dB, from frame `from` on.
double differenceDb(const std::vector<float>& a, const std::vector<float>& b, std::int64_t shift, std::size_t from)
{
    double difference = 0.0, energy = 0.0;
    const std::size_t frames = std::min(a.size(), b.size()) / channels;
    for (std::size_t f = from; f + static_cast<std::size_t>(std::max<std::int64_t>(shift, 0)) < frames; ++f)
        for (std::size_t m = 0; m < channels; ++m) {
            const double x = a[f * channels + m];
            const double y = b[(f + static_cast<std::size_t>(shift)) * channels + m];
            difference += (x - y) * (x - y);
            energy += x * x;
        }
    return difference == 0.0 ? -std::numeric_limits<double>::infinity() : 10.0 * std::log10(difference / energy);
}

const std::vector<double> tones{520.0, 1130.0, 2270.0, 3610.0, 5090.0};
constexpr std::size_t settled = 48000;  // frames: the notches and the band smoothing have settled

// Error bound per order (orders 0 to 5) of the as-built array for these tones, about 2 dB above
// what was measured (-34, -31, -26, -22, -19, -17 dB at worst over the host blocks): the as-built
// capsules' tolerances and, in the high orders, the level limiting at the lowest tones.
constexpr double orderErrorBoundDb[order + 1] = {-32.0, -28.0, -24.0, -20.0, -17.0, -15.0};

TEST(AmbisonicAccuracy, HostFedOrderFiveOutputIsTheIdealEncodingDelayedByTheReportedLatency)
{
    const PlaneWaveRig wave(48000.0, order, tones);
    for (const int hostN : {64, 256, 512, 1024}) {
        const HostRun run = runHostFed(wave, hostN, 1.5);
        const auto delay = static_cast<std::int64_t>(std::lround(run.latencyFrames));
        EXPECT_NEAR(run.latencyFrames, static_cast<double>(delay), 1e-6) << hostN;
        std::int64_t bestDelay = delay;
        for (std::int64_t d = delay - 16; d <= delay + 16; ++d)
            if (relativeErrorDb(wave, run.output, d, settled) < relativeErrorDb(wave, run.output, bestDelay, settled))
                bestDelay = d;
        EXPECT_EQ(bestDelay, delay) << "host block " << hostN;
        std::printf("host block %d, latency %lld frames: error", hostN, static_cast<long long>(delay));
        for (int l = 0; l <= order; ++l) {
            const double e = relativeErrorDb(wave, run.output, delay, settled, static_cast<std::size_t>(l * l),
                                             static_cast<std::size_t>((l + 1) * (l + 1)));
            std::printf(" order %d %.1f dB", l, e);
            EXPECT_LT(e, orderErrorBoundDb[l]) << "order " << l << ", host block " << hostN;
        }
        std::printf("\n");
    }
}

TEST(AmbisonicAccuracy, HostBlocksWithTheSameHopAndTheWorkerOnOrOffGiveTheSameOutput)
{
    const PlaneWaveRig wave(48000.0, order, tones);
    const HostRun at256 = runHostFed(wave, 256, 1.5);
    const HostRun at1024 = runHostFed(wave, 1024, 1.5);
    const auto shift = static_cast<std::int64_t>(std::lround(at1024.latencyFrames - at256.latencyFrames));
    EXPECT_EQ(differenceDb(at256.output, at1024.output, shift, 4096), -std::numeric_limits<double>::infinity());

    const HostRun worker = runHostFed(wave, 64, 1.0);
    const HostRun inlineOnly = runHostFed(wave, 64, 1.0, true);
    EXPECT_EQ(differenceDb(worker.output, inlineOnly.output, 0, 0), -std::numeric_limits<double>::infinity());

    // Other hops and transform sizes: the same encoding within what the transform size changes
    // (measured -39 dB for hop 192 and -31 dB for the 512-point transform).
    for (const int hostN : {64, 512}) {
        const HostRun other = runHostFed(wave, hostN, 1.5);
        const auto otherShift = static_cast<std::int64_t>(std::lround(other.latencyFrames - at256.latencyFrames));
        const double d = differenceDb(at256.output, other.output, otherShift, settled);
        std::printf("host block %d against 256: %.1f dB\n", hostN, d);
        EXPECT_LT(d, -28.0) << hostN;
    }
}

// The device-fed chain for the host block: below 4 ms the one that tracks behind the synthesis.
std::vector<float> runDeviceFed(const PlaneWaveRig& wave, int hostN, double seconds, int chainOrder, float gain)
{
    ParPool pool(64, 2);
    ManualClock clock;
    clock.set(at(0.0));
    std::unique_ptr<DeviceZuroChain> chain;
    if (hostN < std::lround(0.004 * wave.fs))
        chain = std::make_unique<HardwareInputZuroPre2>(chainOrder, &pool, clock);
    else
        chain = std::make_unique<HardwareInputZuro2>(chainOrder, &pool, clock);
    ChainHost host;
    host.wire(*chain, false);
    host.prepare(wave.fs, hostN, 0, chain->out.nch);
    chain->setGain(gain);
    DeviceFeed device(*chain, clock, wave.fs, chain->in.n, [&wave](std::int64_t f, int c) { return wave.capsule(f, c); });
    std::vector<float> output;
    device.run(host, wave.fs, hostN, static_cast<int>(seconds * wave.fs / hostN), output);
    return output;
}

TEST(AmbisonicAccuracy, DeviceFedChainsGiveTheHostFedResultAtTheSameLevel)
{
    constexpr int chainOrder = 1;
    constexpr std::size_t outputs = 4;
    for (const double fs : {48000.0, 96000.0}) {
        const PlaneWaveRig wave(fs, chainOrder, {1130.0}, 0.1, fs > 50000.0 ? 1 << 16 : 1 << 15);
        const double w = 2.0 * std::numbers::pi * std::round(1130.0 * static_cast<double>(wave.period) / fs) /
                         static_cast<double>(wave.period);
        const HostRun reference = runHostFed(wave, 512, 2.0, false, chainOrder);
        const auto from = static_cast<std::size_t>(1.5 * fs);
        for (const int hostN : {static_cast<int>(fs / 750.0), static_cast<int>(fs / 187.5)}) {  // 1.3 and 5.3 ms
            const std::vector<float> device = runDeviceFed(wave, hostN, 2.0, chainOrder, 0.5f);
            for (std::size_t m = 0; m < outputs; ++m) {
                const SineFit expected = fitSine(channelOf(reference.output, outputs, m), w, from);
                const SineFit measured = fitSine(channelOf(device, outputs, m), w, from);
                std::printf("%g Hz, host block %d, channel %zu: level %+.3f dB, residual %.1f dB (host-fed %.1f dB)\n", fs,
                            hostN, m, decibels(measured.amplitude / (0.5 * expected.amplitude)), measured.residualDb,
                            expected.residualDb);
                EXPECT_NEAR(decibels(measured.amplitude / (0.5 * expected.amplitude)), 0.0, 0.1)
                    << fs << " Hz, host block " << hostN << ", channel " << m;
                // W is encoded without the parametric stage: what remains is the resampler's error.
                // The first-order channels vary with the parametric stage's per-frame solution
                // as much in the host-fed chain (-40 to -52 dB measured).
                EXPECT_LT(measured.residualDb, m == 0 ? -90.0 : -45.0) << fs << " Hz, host block " << hostN << ", channel " << m;
            }
        }
    }
}

}  // namespace
}  // namespace tavrin::test
