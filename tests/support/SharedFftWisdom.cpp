// Every test program plans its transforms from the wisdom earlier programs measured, as a
// plug-in does from the user's cache. Without it each test process (one per test case) would
// spend seconds measuring the transform lengths of every chain it builds. What a program adds
// is saved for the next one. Wisdom only picks FFTW's algorithms: results stay the DFT up to
// float rounding, and the tests of the planning itself forget it first.

#include "dsp/FFTPlanCache.h"
#include "dsp/FFTWisdomFile.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

std::string processWisdom()
{
    const std::lock_guard lock(tavrin::FFTPlanCache::plannerMutex());
    const std::unique_ptr<char, decltype(&std::free)> text(fftwf_export_wisdom_to_string(), &std::free);
    return text ? std::string(text.get()) : std::string();
}

class SharedFftWisdom : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!file) return;
        tavrin::loadWisdom(*file);
        atStart = processWisdom();
    }
    void TearDown() override
    {
        if (file && processWisdom() != atStart) tavrin::saveWisdom(*file);
    }

private:
    const std::optional<std::filesystem::path> file = tavrin::wisdomFilePath();
    std::string atStart;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SharedFftWisdom);

}  // namespace
