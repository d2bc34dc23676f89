/*
 * Runs the analysis-synthesis chain on a ParPool of three threads and compares it with the same
 * chain run without a pool, then has a second thread change the output gain while frames flow.
 * Chain links and prepares source → analysis → synthesis → collector at 48 kHz, with blocks of 192
 * and a 0.003 s margin. The tests feed blocks through source.audio and read the collector.
 */
#include "dsp/OverlapAddInHann.h"
#include "dsp/OverlapAddOutTukey.h"
#include "graph/ParPool.h"
#include "graph/connect.h"
#include "support/BlockCollector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using tavrin::OverlapAddInHann;
using tavrin::OverlapAddOutTukey;
using tavrin::test::BlockCollector;

namespace {

struct Chain {
    Chain(tavrin::ParPool* pool, int nch) : analysis(pool, 0.003f), synthesis(pool)
    {
        source.setFs(48000, nullptr);
        source.setN(192, nullptr);
        source.setNch(nch, nullptr);
        tavrin::connect(source, analysis);
        tavrin::connect(analysis, synthesis);
        tavrin::connect(synthesis, out);
        source.prepare(nullptr);
    }
    tavrin::AudioSource source;
    OverlapAddInHann analysis;
    OverlapAddOutTukey synthesis;
    BlockCollector out;
};

TEST(OverlapAddThreads, APoolOfThreeThreadsGivesTheSameOutputAsInlineWork)
{
    const auto seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr std::size_t nch = 12;
    tavrin::ParPool pool(256, 3);
    // The pooled and poolless chains receive identical blocks of random lengths from 0 to 192,
    // empty blocks included.
    Chain shared(&pool, nch), inline_(nullptr, nch);
    std::normal_distribution<float> g;
    std::uniform_int_distribution<std::size_t> length(0, 192);
    std::vector<float> block(192 * nch);
    for (int b = 0; b < 40; ++b) {
        for (auto& v : block) v = g(rng);
        const std::size_t m = length(rng);
        shared.source.audio({block.data(), {m, nch}}, nullptr);
        inline_.source.audio({block.data(), {m, nch}}, nullptr);
    }
    // Block lengths and samples must match exactly, not just within a tolerance.
    EXPECT_EQ(shared.out.blockFrames, inline_.out.blockFrames);
    EXPECT_EQ(shared.out.samples, inline_.out.samples);
}

// A second thread switches outputGain between 0.5 and 2 without pause. Every input channel carries
// the same values, so a frame whose channels disagree has been scaled by two different gains.
TEST(OverlapAddThreads, AGainSetWhileFramesFlowIsTheSameForAllChannelsOfAFrame)
{
    constexpr std::size_t nch = 8;
    tavrin::ParPool pool(256, 3);
    Chain chain(&pool, nch);
    std::atomic<bool> done{false};
    std::thread message([&] {
        for (int i = 0; !done.load(std::memory_order_acquire); ++i)
            chain.synthesis.outputGain.store(i % 2 == 0 ? 0.5f : 2.0f, std::memory_order_relaxed);
    });
    // A fixed seed keeps the input the same on every run, so only thread timing varies.
    std::mt19937 rng(2);
    std::normal_distribution<float> g;
    std::vector<float> block(192 * nch);
    for (int b = 0; b < 300; ++b) {
        for (std::size_t f = 0; f < 192; ++f) {
            const float v = g(rng);
            for (std::size_t c = 0; c < nch; ++c) block[f * nch + c] = v;  // every channel the same
        }
        chain.source.audio({block.data(), {192, nch}}, nullptr);
    }
    // This release store pairs with the acquire load that ends the switching loop.
    done.store(true, std::memory_order_release);
    message.join();
    for (std::size_t j = 0; j < chain.out.frames(); ++j)
        for (std::size_t c = 1; c < nch; ++c) ASSERT_EQ(chain.out.at(j, c), chain.out.at(j, 0)) << "frame " << j;
}

}  // namespace
