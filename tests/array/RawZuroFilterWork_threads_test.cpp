// Frames shared by a pool of threads run while a metadata thread changes the temperature while
// holding the chain's wake-up mutex (which the frame's push downstream takes) and a plot copies
// the band matrices under the Zuro's mutex: nothing deadlocks and nothing races.

#include "EncodingRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

namespace {

using tavrin::test::Spectra;

// The chain's wake-up: every frame pushed downstream takes its mutex.
class WakeUp : public tavrin::test::SpyNode {
public:
    WakeUp() { terminal = true; }
    void FFTAudio(tavrin::cmtrixref<float, 2>, int, tavrin::AudioNodeBase*) override
    {
        std::lock_guard lock(mutex);
        ++frames;
    }
    std::mutex mutex;
    int frames = 0;
};

TEST(ArrayProcessorWorkThreads, TemperatureChangesUnderTheWakeUpMutexPlotsAndPooledFramesNeverDeadlock)
{
    const double fs = 48000.0;
    const int fftSize = 256;
    tavrin::ParPool pool(1024, 3);
    tavrin::AudioSource source;
    tavrin::RawZuroFilter filter(3, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, &pool, nullptr);
    WakeUp wake;
    source.setFs(fs, nullptr);
    source.setFFTSize(fftSize, fftSize / 4, nullptr);
    tavrin::connect(source, filter);
    tavrin::connect(filter, wake);
    source.prepare(nullptr);

    const std::uint64_t seed = 31337;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    std::normal_distribution<float> gauss;
    Spectra x(84, source.bins());
    for (float& v : x.values) v = gauss(random);

    std::atomic<bool> running{true};
    std::atomic<int> temperatures{0}, plots{0};
    std::thread metadata([&] {
        // Like the chain's metadata thread, it holds the wake-up mutex for the whole change; it
        // pauses between changes so that the frames' pushes get the mutex too (std::mutex is
        // not fair).
        for (int i = 0; running.load(); ++i) {
            {
                std::lock_guard lock(wake.mutex);
                filter.setTemperature(i % 2 == 0 ? 10.0 : 30.0);
                temperatures.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread plot([&] {
        std::vector<float> copy;
        while (running.load()) {
            {
                const auto zuro = filter.getZuro();
                std::lock_guard lock(zuro->mutex);
                copy.assign(zuro->binMatrices.storage.begin(), zuro->binMatrices.storage.end());
                plots.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    auto audio = std::async(std::launch::async, [&] {
        for (int f = 0; f < 200 || temperatures.load() < 20 || plots.load() < 20; ++f) {
            std::copy(x.values.begin(), x.values.end(), source.buffer.begin());
            source.pushSpectrum(fftSize / 4);
        }
    });
    if (audio.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: frames stopped\n");
        std::abort();
    }
    running.store(false);
    metadata.join();
    plot.join();
    std::lock_guard lock(wake.mutex);
    EXPECT_GE(wake.frames, 200);
}

}  // namespace
