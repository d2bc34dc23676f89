/*
 * Checks that REALFFT<float> can be used from several threads. In the first test, one object
 * transforms distinct rows on four threads, and the results must match a serial pass exactly. In
 * the second, objects whose lengths overlap are built and destroyed on two threads at once, and
 * each must still transform correctly. Rows keeps the time, real, imaginary and inverse buffers
 * contiguous and row-major, and hands out matrix views over them.
 */
#include "dsp/REALFFT.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

using tavrin::REALFFT;

namespace {

constexpr std::size_t length = 1024;
// 1024 gives 513 bins, the non-redundant half spectrum of a real signal.
constexpr std::size_t bins = length / 2 + 1;

struct Rows {
    explicit Rows(std::size_t count) : time(count * length), re(count * bins), im(count * bins), back(count * length) {}
    tavrin::mtrixref<float, 2> x() { return {time.data(), {time.size() / length, length}}; }
    tavrin::mtrixref<float, 2> z() { return {back.data(), {back.size() / length, length}}; }
    // The strides {bins, 1} step 513 floats per row and 1 per bin.
    tavrin::cmtrixref<float, 2> y() { return {re.data(), im.data(), {re.size() / bins, bins}, {bins, 1}}; }
    std::vector<float> time, re, im, back;
};

TEST(RealFFTThreads, DifferentRowsOnSeveralThreadsGiveBitIdenticalResults)
{
    // The seed is traced so that a failing run can be replayed.
    const auto seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    constexpr std::size_t rows = 12;
    constexpr int threads = 4;
    Rows serial(rows), parallel(rows);
    for (auto& v : serial.time) v = u(rng);
    parallel.time = serial.time;

    REALFFT<float> fft(length, rows);
    for (int c = 0; c < static_cast<int>(rows); ++c) {
        fft.fft(serial.x(), serial.y(), c);
        fft.ifft(serial.y(), serial.z(), c);
    }

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int repeat = 0; repeat < 50; ++repeat)
                for (int c = t; c < static_cast<int>(rows); c += threads) {
                    fft.fft(parallel.x(), parallel.y(), c);
                    fft.ifft(parallel.y(), parallel.z(), c);
                }
        });
    for (auto& thread : pool) thread.join();

    // Vector equality compares with ==, so results must be bit-identical, not merely close.
    EXPECT_EQ(parallel.re, serial.re);
    EXPECT_EQ(parallel.im, serial.im);
    EXPECT_EQ(parallel.back, serial.back);
}

TEST(RealFFTThreads, ObjectsAreCreatedAndDestroyedOnTwoThreadsAtOnce)
{
    // Each thread builds and drops transforms of lengths the other also uses, so that the shared
    // plans are made, shared and destroyed concurrently; every object must still transform right.
    auto churn = [](std::size_t first) {
        int failures = 0;
        for (int round = 0; round < 40; ++round) {
            // Thread a cycles lengths 8 to 256 and thread b 32 to 1024, so lengths 32 to 256 are
            // shared.
            const std::size_t n = std::size_t{1} << (first + static_cast<std::size_t>(round) % 6);
            REALFFT<float> fft(n, 1);
            std::vector<float> x(n, 1.0f), re(n / 2 + 1), im(n / 2 + 1);
            fft.fft({x.data(), {1, n}}, {re.data(), im.data(), {1, n / 2 + 1}, {n / 2 + 1, 1}}, 0);
            if (re[0] != 2.0f * static_cast<float>(n)) ++failures;
        }
        return failures;
    };
    int failuresA = 0, failuresB = 0;
    std::thread a([&] { failuresA = churn(3); });
    std::thread b([&] { failuresB = churn(5); });
    a.join();
    b.join();
    EXPECT_EQ(failuresA, 0);
    EXPECT_EQ(failuresB, 0);
}

}  // namespace
