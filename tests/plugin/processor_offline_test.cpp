// Rendering offline through the processor, as a host bounces a project: JUCE's non-real-time
// flag set, blocks as fast as the host can call. Whatever the host block (also where the chain
// hands its hops to a worker thread) the output must be what the chain gives without a worker,
// delayed by exactly the latency reported. The reference for a block size that runs the worker
// is the processor prepared with the hop as its block size, which runs none; the two outputs
// must match once each is shifted back by its own reported latency.

#include "ProcessorFixture.h"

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
constexpr int outputs = 36;

PluginRawInputZuro2& hostChain(ZuroProcessor& processor)
{
    auto* chain = dynamic_cast<PluginRawInputZuro2*>(Access::chain(processor));
    if (chain == nullptr) throw std::logic_error("no host-fed ambisonic chain");
    return *chain;
}

// Independent noise on every capsule; no stream header, so the chain stays at 25 °C.
juce::AudioBuffer<float> capsuleNoise(int frames)
{
    juce::AudioBuffer<float> input(capsules, frames);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int c = 0; c < capsules; ++c)
        for (int f = 0; f < frames; ++f) input.setSample(c, f, noise(random));
    return input;
}

struct Rendered {
    juce::AudioBuffer<float> output;
    int latency = 0;  // frames, as reported
    int hop = 0;
    bool worker = false;
};

struct Blocks {
    int prepared = 0;
    std::optional<std::uint32_t> varyingSeed;  // sizes 1..prepared after a first full block
};

// Runs `input` through the prepared processor block by block, as a host's callback does; with
// `waitForWorker` each block starts only when the worker has finished the previous one.
juce::AudioBuffer<float> process(ZuroProcessor& processor, const juce::AudioBuffer<float>& input, const Blocks& blocks,
                                 bool waitForWorker = false)
{
    juce::AudioBuffer<float> output(outputs, input.getNumSamples());
    juce::AudioBuffer<float> block(capsules, blocks.prepared);
    juce::MidiBuffer midi;
    std::mt19937 random(blocks.varyingSeed.value_or(0));
    std::uniform_int_distribution<int> size(1, blocks.prepared);
    auto& chain = hostChain(processor);
    for (int at = 0, call = 0; at < input.getNumSamples(); ++call) {
        const int wanted = blocks.varyingSeed && call > 0 ? size(random) : blocks.prepared;
        const int frames = std::min(wanted, input.getNumSamples() - at);
        if (waitForWorker) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (chain.threadFilter.sampleFifo.readable() != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        block.setSize(capsules, frames, false, false, true);
        for (int c = 0; c < capsules; ++c) block.copyFrom(c, 0, input, c, at, frames);
        processor.processBlock(block, midi);
        for (int c = 0; c < outputs; ++c) output.copyFrom(c, at, block, c, 0, frames);
        at += frames;
    }
    return output;
}

Rendered render(ZuroProcessor& processor, const juce::AudioBuffer<float>& input, double fs, const Blocks& blocks,
                bool offline)
{
    prepare(processor, fs, blocks.prepared);
    processor.setNonRealtime(offline);
    auto& chain = hostChain(processor);
    Rendered run;
    run.latency = processor.getLatencySamples();
    run.hop = chain.reblock.out.n;
    run.worker = chain.threadFilter.threadRunning();
    run.output = process(processor, input, blocks);
    EXPECT_EQ(chain.output.silencedFrames(), 0u) << "no frame may come late offline";
    return run;
}

// Per output channel, the energy of `a` − `b` (each read from its own latency on) relative to
// b's, in dB; −inf when they are equal. Every channel of `b` must carry signal.
std::vector<double> channelDifferencesDb(const Rendered& a, const Rendered& b, int channels)
{
    const int frames = a.output.getNumSamples() - std::max(a.latency, b.latency);
    std::vector<double> result;
    for (int c = 0; c < channels; ++c) {
        double difference = 0.0, energy = 0.0;
        for (int t = 0; t < frames; ++t) {
            const double x = a.output.getSample(c, t + a.latency);
            const double y = b.output.getSample(c, t + b.latency);
            difference += (x - y) * (x - y);
            energy += y * y;
        }
        EXPECT_GT(energy, 0.0) << "channel " << c << " is silent in the reference";
        result.push_back(difference == 0.0 ? -INFINITY : 10.0 * std::log10(difference / energy));
    }
    return result;
}

struct Format {
    double fs;
    int order;
};

class OfflineRendering : public ::testing::TestWithParam<Format> {};

TEST_P(OfflineRendering, EqualsTheOutputWithoutAWorkerDelayedByTheReportedLatency)
{
    const Format format = GetParam();
    World world;
    ZuroProcessor processor(world.environment(discreteBuses(capsules, outputs)));
    processor.setInput("DAW");
    processor.setOrder(format.order);
    const int channels = (format.order + 1) * (format.order + 1);
    // Long enough for the longest latency here and a few hops after it.
    const auto input = capsuleNoise(static_cast<int>(0.06 * format.fs));

    // Real time, fixed blocks of the hop: no worker. Rendered once per hop.
    std::vector<Rendered> references;
    const auto referenceFor = [&](int hop) -> const Rendered& {
        for (const auto& r : references)
            if (r.hop == hop) return r;
        references.push_back(render(processor, input, format.fs, {hop, {}}, false));
        EXPECT_EQ(references.back().hop, hop);
        EXPECT_FALSE(references.back().worker) << "hop " << hop;
        return references.back();
    };

    std::vector<Blocks> cases;
    for (const int n : {1, 16, 64, 128, 191, 256, 512}) cases.push_back({n, {}});
    for (const int n : {64, 256}) cases.push_back({n, 100u + static_cast<std::uint32_t>(n)});
    for (const Blocks& blocks : cases) {
        const Rendered offline = render(processor, input, format.fs, blocks, true);
        const Rendered& reference = offline.worker || blocks.varyingSeed
                                        ? referenceFor(offline.hop)
                                        : offline;  // no worker, fixed blocks: nothing to compare but itself
        if (&reference == &offline) continue;
        const auto differences = channelDifferencesDb(offline, reference, channels);
        double worst = -INFINITY;
        for (const double d : differences) worst = std::max(worst, d);
        std::printf("%.0f Hz, order %d, blocks %s%d: hop %d, worker %s, latency %d (reference %d), worst channel %.1f dB\n",
                    format.fs, format.order, blocks.varyingSeed ? "1.." : "", blocks.prepared, offline.hop,
                    offline.worker ? "yes" : "no", offline.latency, reference.latency, worst);
        EXPECT_LE(worst, -100.0) << blocks.prepared << (blocks.varyingSeed ? " varying" : " fixed");
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndOrders, OfflineRendering,
                         ::testing::Values(Format{44100.0, 1}, Format{44100.0, 3}, Format{44100.0, 5}, Format{48000.0, 1},
                                           Format{48000.0, 3}, Format{48000.0, 5}, Format{96000.0, 1},
                                           Format{96000.0, 3}, Format{96000.0, 5}),
                         [](const auto& info) {
                             return std::to_string(static_cast<int>(info.param.fs)) + "HzOrder" +
                                    std::to_string(info.param.order);
                         });

// A host that bounces and then plays on, without preparing again: offline, real time (the host
// waiting for the worker, so no hop is late), offline again. The output is the one rendered
// offline throughout, and the processor is neither rebuilt nor prepared again.
TEST(OfflineRendering, SwitchingBetweenOfflineAndRealTimeWhilePreparedLosesNothing)
{
    constexpr double fs = 48000.0;
    constexpr int n = 64;
    World world;
    ZuroProcessor processor(world.environment(discreteBuses(capsules, outputs)));
    processor.setInput("DAW");
    processor.setOrder(3);
    const auto input = capsuleNoise(static_cast<int>(0.08 * fs));
    const Rendered reference = render(processor, input, fs, {n, {}}, true);
    ASSERT_TRUE(reference.worker);

    prepare(processor, fs, n);
    const auto builds = Access::builds(processor);
    auto& chain = hostChain(processor);
    const int third = input.getNumSamples() / 3 / n * n;
    juce::AudioBuffer<float> output(outputs, input.getNumSamples());
    for (int part = 0; part < 3; ++part) {
        const int from = part * third;
        const int frames = part < 2 ? third : input.getNumSamples() - from;
        juce::AudioBuffer<float> piece(capsules, frames);
        for (int c = 0; c < capsules; ++c) piece.copyFrom(c, 0, input, c, from, frames);
        const bool offline = part != 1;
        processor.setNonRealtime(offline);
        const auto out = process(processor, piece, {n, {}}, !offline);
        for (int c = 0; c < outputs; ++c) output.copyFrom(c, from, out, c, 0, frames);
    }
    EXPECT_EQ(Access::builds(processor), builds);
    EXPECT_TRUE(chain.threadFilter.threadRunning());
    EXPECT_EQ(chain.output.silencedFrames(), 0u);
    EXPECT_EQ(processor.getLatencySamples(), reference.latency);
    for (int c = 0; c < 16; ++c)
        for (int t = 0; t < input.getNumSamples(); ++t)
            ASSERT_EQ(output.getSample(c, t), reference.output.getSample(c, t)) << "channel " << c << ", frame " << t;
}

}  // namespace
}  // namespace tavrin::test
