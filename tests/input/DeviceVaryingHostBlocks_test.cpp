// Device-fed chains under a host whose blocks vary in length from one call to the next (as the
// harness and some hosts do: 1 to the prepared length, paced in real time), on the manual clock.
// The array plays a 1 kHz plane wave through a fake device with JACK-sized periods; the output
// must be the same clean tone as with fixed blocks: no gap counted, no splice, no fade, once the
// tracking has settled.

#include "DeviceChainRig.h"
#include "PlaneWaveRig.h"
#include "support/TrackerRig.h"

#include "dsp/Resample.h"
#include "graph/ParPool.h"
#include "input/HardwareInputRaw.h"
#include "input/HardwareInputZuro2.h"
#include "input/HardwareInputZuroPre2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace tavrin::test {
namespace {

constexpr int devicePeriod = 256;  // frames per device callback (a JACK period)
constexpr double settledSeconds = 1.5;

struct VaryingCase {
    const char* name;
    double fs;
    int hostN;      // the prepared (largest) host block
    bool varying;   // blocks of 1 … hostN frames rather than hostN each
    int outputs;
    std::function<std::unique_ptr<PluginProc>(ParPool&, const TrackerClock&)> make;
    // The resampler whose gaps and splices count.
    std::function<Resample_4&(PluginProc&)> resampler;
};

struct Counts {
    std::uint64_t gaps = 0, splices = 0, trackerJumps = 0;
};

struct VaryingRun {
    std::vector<float> output;  // interleaved, from settledSeconds on
    Counts settled;             // counted after settledSeconds
};

Counts countsOf(PluginProc& chain, Resample_4& resampler)
{
    return {resampler.gaps.load(), resampler.positionResets.load(), chain.getBufferTracker()->discontinuities.load()};
}

VaryingRun runVarying(const VaryingCase& c, double seconds, std::uint32_t seed)
{
    DeviceChainRig rig(c.make, c.fs, c.hostN, c.outputs, devicePeriod);
    ManualClock& clock = rig.clock;
    std::unique_ptr<PluginProc>& chain = rig.chain;
    ChainHost& host = rig.host;
    FakeDevice& device = rig.device;

    const PlaneWaveRig wave(c.fs, 1, {1000.0}, 0.1);
    std::vector<float> planar(static_cast<std::size_t>(devicePeriod) * 84);
    std::vector<const float*> inputs(84);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> blockLength(1, c.hostN);

    VaryingRun run;
    Counts atSettle;
    const auto settledFrame = static_cast<std::int64_t>(settledSeconds * c.fs);
    std::int64_t deviceBlocks = 0, hostFrames = 0;
    bool first = true;
    while (static_cast<double>(hostFrames) < seconds * c.fs) {
        const int frames = (!c.varying || first) ? c.hostN : blockLength(random);
        first = false;
        // The host calls when its block's frames are due, a little after.
        const double hostDue = static_cast<double>(hostFrames + frames) / c.fs + 0.0005;
        for (double deviceDue = static_cast<double>(deviceBlocks + 1) * devicePeriod / c.fs; deviceDue <= hostDue;
             deviceDue = static_cast<double>(deviceBlocks + 1) * devicePeriod / c.fs) {
            clock.set(at(deviceDue));
            for (int ch = 0; ch < 84; ++ch) {
                float* row = planar.data() + ch * devicePeriod;
                for (int f = 0; f < devicePeriod; ++f) row[f] = wave.capsule(deviceBlocks * devicePeriod + f, ch);
                inputs[static_cast<std::size_t>(ch)] = row;
            }
            device.deviceCallback(inputs.data(), 84, devicePeriod);
            ++deviceBlocks;
        }
        clock.set(at(hostDue));
        if (hostFrames < settledFrame && hostFrames + frames >= settledFrame)
            atSettle = countsOf(*chain, c.resampler(*chain));
        const mtrixref<float, 2> out = host.process(nullptr, frames);
        if (hostFrames >= settledFrame) {
            const std::size_t wanted = static_cast<std::size_t>(frames) * static_cast<std::size_t>(c.outputs);
            const std::size_t copied = std::min(out.size(), wanted);
            run.output.insert(run.output.end(), out.data, out.data + copied);
            run.output.resize(run.output.size() + wanted - copied);
        }
        hostFrames += frames;
    }
    const Counts end = countsOf(*chain, c.resampler(*chain));
    run.settled = {end.gaps - atSettle.gaps, end.splices - atSettle.splices, end.trackerJumps - atSettle.trackerJumps};
    device.unlink(chain->in);
    return run;
}

// The worst share, in dB, of channel `ch` that a 1 kHz sinusoid of fitted amplitude and phase
// does not explain, over windows of 20 ms: a clean tone gives a deep floor; a fade, a gap or a
// splice in a window lifts it to a few dB below the tone.
double worstResidualDb(const std::vector<float>& output, int outputs, int ch, double fs, double hz)
{
    const auto window = static_cast<std::size_t>(0.02 * fs);
    const std::size_t frames = output.size() / static_cast<std::size_t>(outputs);
    double worst = -300.0;
    for (std::size_t start = 0; start + window <= frames; start += window) {
        double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
        for (std::size_t f = start; f < start + window; ++f) {
            const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(f) / fs;
            const double s = std::sin(phase), k = std::cos(phase);
            const double x = output[f * static_cast<std::size_t>(outputs) + static_cast<std::size_t>(ch)];
            ss += s * s, cc += k * k, sc += s * k, xs += x * s, xc += x * k, xx += x * x;
        }
        const double det = ss * cc - sc * sc;
        const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
        const double explained = a * xs + b * xc;
        const double residual = std::max(xx - explained, 1e-30);
        worst = std::max(worst, 10.0 * std::log10(residual / std::max(xx, 1e-30)));
    }
    return worst;
}

double rms(const std::vector<float>& output, int outputs, int ch)
{
    double sum = 0.0;
    const std::size_t frames = output.size() / static_cast<std::size_t>(outputs);
    for (std::size_t f = 0; f < frames; ++f) {
        const double x = output[f * static_cast<std::size_t>(outputs) + static_cast<std::size_t>(ch)];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(frames, 1)));
}

Resample_4& resampleOfZuroChain(PluginProc& chain) { return dynamic_cast<DeviceZuroChain&>(chain).resample4; }

std::unique_ptr<PluginProc> makeZuro2(ParPool& pool, const TrackerClock& clock)
{
    return std::make_unique<HardwareInputZuro2>(1, &pool, clock);
}

std::unique_ptr<PluginProc> makeZuroPre2(ParPool& pool, const TrackerClock& clock)
{
    return std::make_unique<HardwareInputZuroPre2>(1, &pool, clock);
}

std::unique_ptr<PluginProc> makeRaw(ParPool&, const TrackerClock& clock) { return std::make_unique<HardwareInputRaw>(clock); }

Resample_4& resampleOfRawChain(PluginProc& chain)
{
    Filter& stage = *dynamic_cast<HardwareInputRaw&>(chain).resampler;
    // A bare Resample_4 from 88.2 kHz on, behind an interpolator by two below.
    if (auto* bare = dynamic_cast<Resample_4*>(&stage)) return *bare;
    return dynamic_cast<Resample&>(stage).resample4;
}

void expectTheToneWithoutGaps(const std::vector<VaryingCase>& cases)
{
    for (const VaryingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const VaryingRun r = runVarying(c, 4.0, 7);
        const double level = rms(r.output, c.outputs, 0);
        // The rig moves the tone to the nearest bin of its period.
        const double period = static_cast<double>(PlaneWaveRig(c.fs, 1, {1000.0}).period);
        const double hz = std::round(1000.0 * period / c.fs) * c.fs / period;
        const double residual = worstResidualDb(r.output, c.outputs, 0, c.fs, hz);
        std::printf("%s: rms %.4f, worst residual %.1f dB; %llu gaps, %llu splices, %llu tracker jumps\n", c.name, level,
                    residual, static_cast<unsigned long long>(r.settled.gaps),
                    static_cast<unsigned long long>(r.settled.splices),
                    static_cast<unsigned long long>(r.settled.trackerJumps));
        EXPECT_EQ(r.settled.gaps, 0u);
        EXPECT_EQ(r.settled.splices, 0u);
        EXPECT_EQ(r.settled.trackerJumps, 0u);
        EXPECT_GT(level, 0.05) << "the wave's level with fixed blocks is 0.07";
        EXPECT_LT(residual, -40.0);
    }
}

// Before the tracker's host clock summed the requests' lengths (it counted requests times the
// first one's length) and the resampler cut its block to the request, every varying block left
// a gap in each chain: 170 to 700 in 2.5 s. In the chain that tracks ahead of the spectral
// stage the analysis completes a block one block later, so its resampler receives the request
// before's frames; until it kept room for that swing it still spliced or gapped on nearly every
// block. With fixed blocks it is the reference.
TEST(DeviceVaryingHostBlocks, EachDeviceChainCarriesTheToneWithoutGapsOrSplicesWhenHostBlocksVary)
{
    expectTheToneWithoutGaps({
        {"order 1 tracking ahead, 48 kHz, blocks 256", 48000.0, 256, false, 4, makeZuro2, resampleOfZuroChain},
        {"order 1 tracking ahead, 48 kHz, blocks 1..256", 48000.0, 256, true, 4, makeZuro2, resampleOfZuroChain},
        {"order 1 tracking ahead, 44.1 kHz, blocks 1..512", 44100.0, 512, true, 4, makeZuro2, resampleOfZuroChain},
        {"order 1 tracking ahead, 96 kHz, blocks 1..1000", 96000.0, 1000, true, 4, makeZuro2, resampleOfZuroChain},
        {"order 1 tracking behind, 48 kHz, blocks 1..64", 48000.0, 64, true, 4, makeZuroPre2, resampleOfZuroChain},
        {"order 1 tracking behind, 48 kHz, blocks 1..128", 48000.0, 128, true, 4, makeZuroPre2, resampleOfZuroChain},
        {"raw, 48 kHz, blocks 1..256", 48000.0, 256, true, 84, makeRaw, resampleOfRawChain},
        {"raw, 96 kHz, blocks 1..1000", 96000.0, 1000, true, 84, makeRaw, resampleOfRawChain},
    });
}

}  // namespace
}  // namespace tavrin::test
