// Bad samples in some capsules (NaN, ±infinity, 1e37, denormals, full-scale squares), for one
// sample and for one second, through every chain: once clean input resumes, the output is
// finite again within 0.1 s and matches a clean rendering of the same input to −60 dB, 1 s later
// in raw mode and at order 1 and 4 s later at every order (the parametric stage's band smoother
// forgets a loud stretch by about one e-fold per 0.3 s). The input is the array hearing three
// noise sources with its self-noise and header, so the tone notches run on noise, as they do on
// most recordings.

#include "ChainHost.h"
#include "DeviceFeed.h"
#include "Recording.h"

#include "array/metadata.h"
#include "graph/ParPool.h"
#include "input/HardwareInputRaw.h"
#include "input/HardwareInputZuro2.h"
#include "input/HardwareInputZuroPre2.h"
#include "input/PluginRawInputRaw.h"
#include "input/PluginRawInputZuro2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

constexpr int capsules = 84;
constexpr double faultStartSeconds = 0.3;
constexpr int faultyCapsules[] = {5, 17, 40, 71};

using SampleFunction = std::function<float(std::int64_t frame, int capsule)>;

// Three noise sources on the as-built array with self-noise, at the temperature the chains
// prepare for, so that the header's decode changes nothing. A short period keeps the simulation
// cheap; the recording repeats it without a seam.
const arraysim::Recording& scene()
{
    static const arraysim::Recording recording = [] {
        arraysim::RecordingSpec spec;
        spec.sources = {{30.0, 10.0, -26.0}, {150.0, -20.0, -29.0}, {-100.0, 45.0, -32.0}};
        spec.temperatureC = 25.0;
        spec.periodFrames = std::size_t{1} << 12;
        spec.noiseCurve = productRecord(2).spectrumCurve;
        spec.noiseStepHz = productRecord(2).curveStepHz;
        spec.seed = 29;
        return arraysim::simulateRecording(spec);
    }();
    return recording;
}

float cleanSample(std::int64_t frame, int capsule)
{
    const auto& samples = scene().capsules;
    const auto period = static_cast<std::int64_t>(samples.size() / capsules);
    return samples[static_cast<std::size_t>((frame % period) * capsules + capsule)];
}

enum class Fault { nan, plusInfinity, minusInfinity, huge, denormal, square };

struct Disturbance {
    Fault fault;
    std::int64_t frames;  // from faultStartSeconds on
};

std::string nameOf(const Disturbance& d)
{
    static const char* names[] = {"NaN", "+Inf", "-Inf", "1e37", "denormals", "full-scale squares"};
    return std::string(names[static_cast<int>(d.fault)]) + (d.frames == 1 ? " for one sample" : " for one second");
}

float faultySample(Fault fault, std::int64_t frame)
{
    switch (fault) {
    case Fault::nan: return std::numeric_limits<float>::quiet_NaN();
    case Fault::plusInfinity: return std::numeric_limits<float>::infinity();
    case Fault::minusInfinity: return -std::numeric_limits<float>::infinity();
    case Fault::huge: return 1e37f;
    case Fault::denormal: return 1e-40f;
    case Fault::square: return (frame / 24) % 2 == 0 ? 1.0f : -1.0f;  // 1 kHz at 48 kHz
    }
    return 0.0f;
}

SampleFunction disturbed(const Disturbance& d, double fs)
{
    const auto first = static_cast<std::int64_t>(faultStartSeconds * fs);
    return [d, first](std::int64_t frame, int capsule) {
        const bool faulty = frame >= first && frame < first + d.frames &&
                            std::find(std::begin(faultyCapsules), std::end(faultyCapsules), capsule) != std::end(faultyCapsules);
        return faulty ? faultySample(d.fault, frame) : cleanSample(frame, capsule);
    };
}

enum class Feed { host, device, deviceShortBlocks };

struct ChainCase {
    const char* name;
    Feed feed;
    int order;  // -1: raw
    double fs;  // host and device rate
    // After clean input resumes: when the output must match the clean rendering.
    double settleSeconds;
    // Whether the infinities run as faults of their own. The first transform turns them into
    // NaN like a NaN sample's, so the slow high-order chains take NaN for all three.
    bool infinities = true;
};

int outputsOf(const ChainCase& c) { return c.order < 0 ? capsules : (c.order + 1) * (c.order + 1); }

struct Rendering {
    std::vector<float> samples;  // interleaved
    std::size_t channels = 0;
};

// `seconds` of `sample` through a new chain of the case's kind.
Rendering render(const ChainCase& c, const SampleFunction& sample, double seconds)
{
    const double fs = c.fs;
    ParPool pool(64, 2);
    Rendering out;
    if (c.feed == Feed::host) {
        std::unique_ptr<PluginProc> chain;
        if (c.order < 0)
            chain = std::make_unique<PluginRawInputRaw>();
        else
            chain = std::make_unique<PluginRawInputZuro2>(c.order, &pool);
        constexpr int hostN = 256;  // no worker thread: the rendering does not depend on scheduling
        ChainHost host;
        host.wire(*chain, true);
        host.prepare(fs, hostN, capsules, outputsOf(c));
        out.channels = static_cast<std::size_t>(outputsOf(c));
        std::vector<float> input(static_cast<std::size_t>(hostN) * capsules);
        for (std::int64_t start = 0; start < static_cast<std::int64_t>(seconds * fs); start += hostN) {
            for (int f = 0; f < hostN; ++f)
                for (int k = 0; k < capsules; ++k) input[static_cast<std::size_t>(f * capsules + k)] = sample(start + f, k);
            const mtrixref<float, 2> block = host.process(input.data(), hostN);
            out.samples.insert(out.samples.end(), block.data, block.data + block.size());
        }
        return out;
    }
    ManualClock clock;
    clock.set(at(0.0));
    std::unique_ptr<PluginProc> chain;
    if (c.order < 0)
        chain = std::make_unique<HardwareInputRaw>(clock);
    else if (c.feed == Feed::device)
        chain = std::make_unique<HardwareInputZuro2>(c.order, &pool, clock);
    else
        chain = std::make_unique<HardwareInputZuroPre2>(c.order, &pool, clock);
    // The plain device chain serves host blocks of 4 ms or more, the other shorter ones.
    const int hostN = c.feed == Feed::deviceShortBlocks ? 64 : (fs > 50000.0 ? 512 : 256);
    ChainHost host;
    host.wire(*chain, false);
    host.prepare(fs, hostN, 0, outputsOf(c));
    out.channels = static_cast<std::size_t>(outputsOf(c));
    DeviceFeed device(*chain, clock, fs, chain->in.n, sample);
    device.run(host, fs, hostN, static_cast<int>(seconds * fs / hostN), out.samples);
    return out;
}

// Whether every sample of frames [from, to) is finite.
bool allFinite(const Rendering& r, std::size_t from, std::size_t to)
{
    return std::all_of(r.samples.begin() + static_cast<std::ptrdiff_t>(from * r.channels),
                       r.samples.begin() + static_cast<std::ptrdiff_t>(to * r.channels),
                       [](float x) { return std::isfinite(x); });
}

// The energy of the difference over frames [from, to), all channels, relative to the clean
// rendering's, in dB.
double differenceDb(const Rendering& clean, const Rendering& r, std::size_t from, std::size_t to)
{
    double difference = 0.0, energy = 0.0;
    for (std::size_t i = from * r.channels; i < to * r.channels; ++i) {
        const double d = static_cast<double>(r.samples[i]) - clean.samples[i];
        difference += d * d;
        energy += static_cast<double>(clean.samples[i]) * clean.samples[i];
    }
    return 10.0 * std::log10(difference / energy);
}

class BadSamples : public ::testing::TestWithParam<ChainCase> {};

TEST_P(BadSamples, LeaveNoLastingDamage)
{
    const ChainCase c = GetParam();
    const double fs = c.fs;
    constexpr double window = 0.1;
    const auto start = static_cast<std::int64_t>(faultStartSeconds * fs);
    const auto second = static_cast<std::int64_t>(fs);
    const double longest = faultStartSeconds + 1.0 + c.settleSeconds + window;
    const Rendering clean = render(c, cleanSample, longest + 0.01);
    ASSERT_TRUE(allFinite(clean, 0, clean.samples.size() / clean.channels));

    for (const Fault fault : {Fault::nan, Fault::plusInfinity, Fault::minusInfinity, Fault::huge, Fault::denormal,
                              Fault::square}) {
        if (!c.infinities && (fault == Fault::plusInfinity || fault == Fault::minusInfinity)) continue;
        for (const std::int64_t frames : {std::int64_t{1}, second}) {
            const Disturbance d{fault, frames};
            SCOPED_TRACE(nameOf(d));
            const auto resumed = static_cast<std::size_t>(start + frames);
            const auto settled = resumed + static_cast<std::size_t>(c.settleSeconds * fs);
            const auto end = settled + static_cast<std::size_t>(window * fs);
            const Rendering r = render(c, disturbed(d, fs), static_cast<double>(end) / fs + 0.01);
            ASSERT_GE(r.samples.size(), end * r.channels);
            ASSERT_GE(clean.samples.size(), end * clean.channels);
            EXPECT_TRUE(allFinite(r, resumed + static_cast<std::size_t>(0.1 * fs), end));
            const double db = differenceDb(clean, r, settled, end);
            std::printf("[          ] %s, %s: %.1f dB off the clean rendering %.0f s after\n", c.name, nameOf(d).c_str(),
                        db, c.settleSeconds);
            EXPECT_LT(db, -60.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, BadSamples,
                         ::testing::Values(ChainCase{"HostRaw", Feed::host, -1, 48000.0, 1.0},
                                           ChainCase{"HostOrder1", Feed::host, 1, 44100.0, 1.0},
                                           ChainCase{"HostOrder3", Feed::host, 3, 48000.0, 4.0, false},
                                           ChainCase{"HostOrder5", Feed::host, 5, 48000.0, 4.0, false},
                                           ChainCase{"DeviceRaw", Feed::device, -1, 44100.0, 1.0},
                                           ChainCase{"DeviceOrder1", Feed::device, 1, 96000.0, 1.0},
                                           ChainCase{"DeviceShortBlocksOrder1", Feed::deviceShortBlocks, 1, 48000.0, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
