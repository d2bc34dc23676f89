/*
 * Checks that an FftPlanUpgrader swaps estimated FFT plans for measured ones only after
 * audioRunning() is called. Transforms keep running through the swap with results changing only by
 * rounding, and the audio thread allocates nothing. The tests also check that what was measured is
 * saved to a wisdom file by the time the upgrader ends, and that the next upgrader loads it.
 * Planning must stay correct while other chains prepare and while foreign code calls FFTW
 * directly. Plan cache and wisdom are process-wide, so most tests begin with forgetWisdom() and
 * drainUpgradeQueue() to start clean.
 */
#include "dsp/Conv.h"
#include "dsp/FFTPlanCache.h"
#include "dsp/FFTPlanUpgrader.h"
#include "dsp/REALFFT.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/BlockCollector.h"
#include "support/FFTPlanProbe.h"
#include "support/ReferenceDFT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

// Forward transform of a row of ones of length n: bin 0 must be 2n, every other bin 0.
bool transformsAConstantRight(REALFFT<float>& fft, std::size_t n)
{
    // re and im hold the n/2 + 1 bins of the real transform; x is all ones.
    std::vector<float> x(n, 1.0f), re(n / 2 + 1), im(n / 2 + 1);
    if (!fft.fft({x.data(), {1, n}}, {re.data(), im.data(), {1, n / 2 + 1}, {n / 2 + 1, 1}}, 0)) return false;
    // Bin 0 is compared exactly, not within a tolerance; the other bins only need to be near zero.
    if (re[0] != 2.0f * static_cast<float>(n)) return false;
    for (std::size_t k = 1; k <= n / 2; ++k)
        if (std::abs(re[k]) > 1e-3f || std::abs(im[k]) > 1e-3f) return false;
    return true;
}

// One row through the forward and the inverse transform, against double-precision references.
class RoundTrip {
public:
    // All input, output and reference buffers are sized here, so run() can be called on the audio
    // thread without allocating.
    explicit RoundTrip(std::size_t length) : n(length), x(length), re(length / 2 + 1), im(length / 2 + 1), z(length)
    {
        // A fixed seed gives every RoundTrip of the same length the same input, so the estimated,
        // during and measured phases are compared on identical data.
        std::mt19937 random(17);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (float& v : x) v = uniform(random);
        // The double-precision reference spectrum is computed once, up front, and never in run().
        spectrum = referenceForward(std::vector<double>(x.begin(), x.end()));
    }

    // [audio thread] Transforms and keeps the worst relative errors; allocates nothing.
    void run(REALFFT<float>& fft)
    {
        const cmtrixref<float, 2> y{re.data(), im.data(), {1, n / 2 + 1}, {n / 2 + 1, 1}};
        // fft() is called before && ok, so it runs even after an earlier failure, and a single
        // failure keeps ok false for good.
        ok = fft.fft({x.data(), {1, n}}, y, 0) && ok;
        double error = 0.0, norm = 0.0;
        for (std::size_t k = 0; k <= n / 2; ++k) {
            error += std::norm(std::complex<double>(re[k], im[k]) - spectrum[k]);
            norm += std::norm(spectrum[k]);
        }
        // Relative RMS error over all bins; only the worst over every call is kept.
        worstForward = std::max(worstForward, std::sqrt(error / norm));
        ok = fft.ifft(y, {z.data(), {1, n}}, 0) && ok;
        error = norm = 0.0;
        const double scale = 2.0 * static_cast<double>(n);  // forward then inverse gives 2N·x
        for (std::size_t t = 0; t < n; ++t) {
            const double expected = scale * x[t];
            error += (z[t] - expected) * (z[t] - expected);
            norm += expected * expected;
        }
        worstRoundTrip = std::max(worstRoundTrip, std::sqrt(error / norm));
    }

    // These results are public and are read by the test only after the audio thread has joined.
    bool ok = true;
    double worstForward = 0.0;
    double worstRoundTrip = 0.0;

private:
    std::size_t n;
    std::vector<float> x, re, im, z;
    std::vector<std::complex<double>> spectrum;
};

TEST(FftPlanUpgrader, PlansUpgradedWhileTransformsRunChangeResultsOnlyByRoundingAndTheAudioThreadAllocatesNothing)
{
    constexpr std::size_t length = 1024;
    const TemporaryFolder temporary;
    // Clears wisdom and queued measurements so 1024 starts out unmeasured.
    forgetWisdom();
    drainUpgradeQueue();
    FftPlanUpgrader upgrader(temporary.path() / "fftw-wisdom");
    REALFFT<float> fft(length, 1);
    // The transform is built before any measurement, so it runs first on estimated plans.
    ASSERT_FALSE(FFTPlanCache::measured(length)) << "prepared with estimated plans";

    RoundTrip estimated(length), during(length), measured(length);
    std::atomic<bool> upgraded{false};
    // Starts at 1, not 0, so the check fails unless the audio thread reaches the end and stores
    // the real count.
    std::size_t allocations = 1;
    std::size_t transformsDuring = 0;
    std::thread audio([&] {
        // The counter spans all three phases, so the upgrade happening under live transforms is
        // counted too.
        const AllocationCounter counter;
        for (int i = 0; i < 20; ++i) estimated.run(fft);
        upgrader.audioRunning();  // as the first processed block does
        // Acquire pairs with the release store below, so the loop ends once the main thread has
        // seen the measured plan.
        while (!upgraded.load(std::memory_order_acquire)) {
            during.run(fft);
            ++transformsDuring;
        }
        for (int i = 0; i < 20; ++i) measured.run(fft);
        allocations = counter.allocations();
    });
    // The flag is stored whatever measuredWithin returns, so the audio thread always leaves its
    // loop and join cannot hang; the result is checked only afterwards.
    const bool upgradedInTime = measuredWithin(static_cast<int>(length));
    upgraded.store(true, std::memory_order_release);
    audio.join();

    EXPECT_TRUE(upgradedInTime);
    // Without at least one transform during the upgrade, the middle phase would prove nothing.
    EXPECT_GT(transformsDuring, 0u);
    EXPECT_EQ(allocations, 0u);
    for (const RoundTrip* phase : {&estimated, &during, &measured}) {
        EXPECT_TRUE(phase->ok);
        EXPECT_LT(phase->worstForward, 1e-6);
        EXPECT_LT(phase->worstRoundTrip, 1e-6);
    }
}

TEST(FftPlanUpgrader, MeasuresNothingBeforeAudioRunsAndStopsAtOnceThen)
{
    constexpr std::size_t length = 2048;
    const TemporaryFolder temporary;
    const auto file = temporary.path() / "fftw-wisdom";
    forgetWisdom();
    drainUpgradeQueue();
    // Declared outside the scope and assigned inside it, so the transform outlives the upgrader it
    // was planned under.
    REALFFT<float> fft;
    {
        const FftPlanUpgrader upgrader(file);
        fft = REALFFT<float>(length, 1);
        // The measurement is only queued because audioRunning() was never called.
        EXPECT_TRUE(FFTPlanCache::queued());
    }
    // With the upgrader gone before audio ran, nothing was measured, nothing added to wisdom and
    // no file written.
    EXPECT_FALSE(FFTPlanCache::measured(length));
    EXPECT_FALSE(wisdomKnows(static_cast<int>(length)));
    EXPECT_FALSE(std::filesystem::exists(file));
    // The estimated plans still work after the upgrader has gone.
    EXPECT_TRUE(transformsAConstantRight(fft, length));
    // Drops the measurement still queued so it cannot leak into later tests.
    drainUpgradeQueue();
}

TEST(FftPlanUpgrader, WhatItMeasuredIsPlannedAtOnceByTheNextProcess)
{
    constexpr std::size_t length = 512;
    const TemporaryFolder temporary;
    // The orbiphon folder does not exist yet, so saving must create it.
    const auto file = temporary.path() / "orbiphon" / "fftw-wisdom";
    forgetWisdom();
    drainUpgradeQueue();
    {
        FftPlanUpgrader upgrader(file);
        REALFFT<float> fft(length, 1);
        upgrader.audioRunning();
        ASSERT_TRUE(measuredWithin(static_cast<int>(length)));
    }  // saved by now: the upgrader saves what it measured before it ends

    // The next process knows nothing until its upgrader loads the file.
    forgetWisdom();
    // The earlier transform has been destroyed, so the cache no longer holds a plan for 512
    // either.
    ASSERT_FALSE(FFTPlanCache::planned(length));
    const FftPlanUpgrader next(file);
    REALFFT<float> fft(length, 1);
    // Loaded wisdom lets the plan be measured at construction, with nothing left to queue.
    EXPECT_TRUE(FFTPlanCache::measured(length));
    EXPECT_FALSE(FFTPlanCache::queued());
    EXPECT_TRUE(transformsAConstantRight(fft, length));
}

TEST(FftPlanUpgrader, ChainsPreparingWhileItMeasuresShareThePlannerSafely)
{
    const TemporaryFolder temporary;
    forgetWisdom();
    drainUpgradeQueue();
    FftPlanUpgrader upgrader(temporary.path() / "fftw-wisdom");
    // Kept alive for the whole test, so its queued 4096 measurement runs while the chains below
    // plan other lengths.
    REALFFT<float> queued(4096, 1);
    upgrader.audioRunning();
    for (std::size_t n : {1024u, 64u, 2048u}) {
        REALFFT<float> fft(n, 1);
        EXPECT_TRUE(transformsAConstantRight(fft, n)) << n;
    }
    {
        // A 64-tap average fed a constant 0.5; the test expects 600 frames out for 300 in on 3
        // interleaved channels.
        Conv conv(2, std::vector<float>(64, 1.0f / 64.0f));
        AudioSource source;
        BlockCollector sink;
        connect(source, conv);
        connect(conv, sink);
        source.setFs(48000.0, nullptr);
        source.setNch(3, nullptr);
        source.setN(100, nullptr);
        source.prepare(nullptr);
        std::vector<float> x(300 * 3, 0.5f);
        for (int block = 0; block < 3; ++block) source.audio({x.data(), {100, 3}}, nullptr);
        ASSERT_EQ(sink.samples.size(), 600u * 3u);
        // Starting at index 63 * 3 skips the first 63 frames of each channel while the taps fill,
        // after which the output must equal the input.
        for (std::size_t i = 63 * 3; i < sink.samples.size(); ++i) ASSERT_NEAR(sink.samples[i], 0.5f, 1e-5f) << i;
    }
    // Other planning in between did not hold back or break the queued measurement.
    EXPECT_TRUE(measuredWithin(4096));
    // The transform created before the upgrade is still correct after its plans were upgraded.
    EXPECT_TRUE(transformsAConstantRight(queued, 4096));
}

// Another plug-in in the same host plans with the same FFTW library without our mutex.
TEST(FftPlanUpgrader, AForeignPlannerInTheSameProcessPlansWhileWeDo)
{
    { REALFFT<float> first(2, 1); }  // our first plan switches FFTW's planner lock on
    // Relaxed ordering is enough, since the flag only tells the thread to stop.
    std::atomic<bool> stop{false};
    std::thread foreign([&] {
        std::vector<float> time(8192);
        std::vector<fftwf_complex> bins(4097);
        for (int round = 0; !stop.load(std::memory_order_relaxed); ++round) {
            // Sizes cycle from 8 up to 8 << 10 = 8192, which fits time (8192 floats) and bins
            // (8192 / 2 + 1 = 4097).
            const int n = 8 << (round % 11);
            // Plans straight through FFTW, bypassing any lock on our side.
            fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, time.data(), bins.data(), FFTW_ESTIMATE);
            ASSERT_NE(plan, nullptr);
            fftwf_destroy_plan(plan);
        }
    });
    // The upgrader starts while the foreign thread is already planning.
    const TemporaryFolder temporary;
    FftPlanUpgrader upgrader(temporary.path() / "fftw-wisdom");
    upgrader.audioRunning();
    for (int round = 0; round < 40; ++round) {
        // Lengths cycle from 16 to 16 << 7 = 2048.
        const std::size_t n = std::size_t{16} << (round % 8);
        REALFFT<float> fft(n, 1);  // plans, queues a measurement, and drops the plans again when it goes
        ASSERT_TRUE(transformsAConstantRight(fft, n)) << n;
    }
    stop = true;
    foreign.join();
}

}  // namespace
}  // namespace tavrin::test
