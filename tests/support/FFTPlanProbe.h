#pragma once
// The FFT plan cache and FFTW's process-wide wisdom as tests see and reset them (wisdom under the
// planner mutex, like every planner call of ours), and a temporary folder for wisdom files.

#include "dsp/FFTPlanCache.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace tavrin::test {

// Forgets every measurement: plans that exist stay valid, new ones are planned afresh.
inline void forgetWisdom()
{
    const std::lock_guard lock(FFTPlanCache::plannerMutex());
    fftwf_forget_wisdom();
}

// Whether the wisdom holds measured plans for real transforms of `length` (FFTW would make them
// without measuring).
inline bool wisdomKnows(int length)
{
    const std::lock_guard lock(FFTPlanCache::plannerMutex());
    float* time = fftwf_alloc_real(static_cast<std::size_t>(length));
    fftwf_complex* bins = fftwf_alloc_complex(static_cast<std::size_t>(length / 2 + 1));
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(length, time, bins, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(length, bins, time, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    const bool known = forward != nullptr && inverse != nullptr;
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (inverse != nullptr) fftwf_destroy_plan(inverse);
    fftwf_free(time);
    fftwf_free(bins);
    return known;
}

// Takes every queued length off the upgrade queue; lengths still held by a transform object
// are measured on the way.
inline void drainUpgradeQueue()
{
    while (FFTPlanCache::queued()) (void) FFTPlanCache::measureQueued();
}

// Waits, with a generous deadline, until the cache holds measured plans for `length`.
inline bool measuredWithin(int length, std::chrono::seconds limit = std::chrono::seconds(120))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!FFTPlanCache::measured(length) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return FFTPlanCache::measured(length);
}

// While alive, the cache plans steady lengths by estimate, as with an upgrader attached, but
// nothing measures them unless the test does.
class DeferredMeasuring {
public:
    DeferredMeasuring() { FFTPlanCache::attachUpgrader(); }
    ~DeferredMeasuring() { FFTPlanCache::detachUpgrader(); }
    DeferredMeasuring(const DeferredMeasuring&) = delete;
    DeferredMeasuring& operator=(const DeferredMeasuring&) = delete;
};

// A fresh folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orbiphon-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
        folder = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return folder; }

private:
    std::filesystem::path folder;
};

}  // namespace tavrin::test
