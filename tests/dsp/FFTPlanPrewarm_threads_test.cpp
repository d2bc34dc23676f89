#include "dsp/FFTPlanCache.h"
#include "dsp/FFTPlanPrewarm.h"
#include "dsp/Conv.h"
#include "dsp/REALFFT.h"
#include "graph/connect.h"
#include "support/BlockCollector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using tavrin::FFTPlanCache;
using tavrin::REALFFT;

// Forward transform of a row of ones of length n: bin 0 must be 2n, every other bin 0.
bool transformsAConstantRight(REALFFT<float>& fft, std::size_t n)
{
    std::vector<float> x(n, 1.0f), re(n / 2 + 1), im(n / 2 + 1);
    if (!fft.fft({x.data(), {1, n}}, {re.data(), im.data(), {1, n / 2 + 1}, {n / 2 + 1, 1}}, 0)) return false;
    if (re[0] != 2.0f * static_cast<float>(n)) return false;
    for (std::size_t k = 1; k <= n / 2; ++k)
        if (std::abs(re[k]) > 1e-3f || std::abs(im[k]) > 1e-3f) return false;
    return true;
}

TEST(FFTPlanPrewarm, PlansEveryChainLengthInTheBackgroundAndKeepsThemForTheProcess)
{
    std::jthread prewarm([](std::stop_token stop) { tavrin::prewarmFftPlans(stop); });
    // A chain preparing at the same time shares the planner safely.
    for (std::size_t n : {1024u, 64u, 2048u}) {
        REALFFT<float> fft(n, 1);
        EXPECT_TRUE(transformsAConstantRight(fft, n)) << n;
    }
    {
        tavrin::Conv conv(2, std::vector<float>(64, 1.0f / 64.0f));
        tavrin::AudioSource source;
        tavrin::test::BlockCollector sink;
        tavrin::connect(source, conv);
        tavrin::connect(conv, sink);
        source.setFs(48000.0, nullptr);
        source.setNch(3, nullptr);
        source.setN(100, nullptr);
        source.prepare(nullptr);
        std::vector<float> x(300 * 3, 0.5f);
        for (int block = 0; block < 3; ++block) source.audio({x.data(), {100, 3}}, nullptr);
        ASSERT_EQ(sink.samples.size(), 600u * 3u);
        for (std::size_t i = 63 * 3; i < sink.samples.size(); ++i) ASSERT_NEAR(sink.samples[i], 0.5f, 1e-5f) << i;
    }
    prewarm.join();
    for (int length = 2; length <= tavrin::longestChainFftLength; length *= 2)
        EXPECT_TRUE(FFTPlanCache::planned(length)) << length;
    // No transform object holds them now; they stay all the same.
    { REALFFT<float> fft(tavrin::longestChainFftLength, 1); }
    EXPECT_TRUE(FFTPlanCache::planned(tavrin::longestChainFftLength));
    EXPECT_FALSE(FFTPlanCache::planned(2 * tavrin::longestChainFftLength));
}

TEST(FFTPlanPrewarm, DestroyingTheRunnerStopsItAndJoins)
{
    { tavrin::FftPlanPrewarm runner; }
    REALFFT<float> fft(512, 1);
    EXPECT_TRUE(transformsAConstantRight(fft, 512));
}

// Another plug-in in the same host plans with the same FFTW library without our mutex.
TEST(FFTPlanPrewarm, AForeignPlannerInTheSameProcessPlansWhileWeDo)
{
    { REALFFT<float> first(2, 1); }  // our first plan switches FFTW's planner lock on
    std::atomic<bool> stop{false};
    std::thread foreign([&] {
        std::vector<float> time(8192);
        std::vector<fftwf_complex> bins(4097);
        for (int round = 0; !stop.load(std::memory_order_relaxed); ++round) {
            const int n = 8 << (round % 11);
            fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, time.data(), bins.data(), FFTW_ESTIMATE);
            ASSERT_NE(plan, nullptr);
            fftwf_destroy_plan(plan);
        }
    });
    for (int round = 0; round < 40; ++round) {
        const std::size_t n = std::size_t{16} << (round % 8);
        REALFFT<float> fft(n, 1);  // plans, and destroys them again when it goes
        ASSERT_TRUE(transformsAConstantRight(fft, n)) << n;
    }
    stop = true;
    foreign.join();
}

}  // namespace
