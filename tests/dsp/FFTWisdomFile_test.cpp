/*
 * Tests where the FFTW wisdom file is placed, taken from XDG_CACHE_HOME and HOME, and whether
 * saved wisdom comes back on load and still computes the DFT. Saving must replace the file whole,
 * and a failed save must leave nothing behind. Every file loadWisdom must reject is built from the
 * text of a sound file written by saveWisdom. That file's first line is ours, with fields
 * separated by "; ", and the rest is FFTW's own wisdom. A rejected load must add nothing and keep
 * what the process already knew.
 */
#include "dsp/FFTWisdomFile.h"
#include "dsp/REALFFT.h"
#include "support/FFTPlanProbe.h"
#include "support/ReferenceDFT.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates first, so the file holds exactly text.
void writeFile(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Measures `length` into the process's wisdom (no upgrader: at once) and drops the plans.
void measure(int length) { (void) FFTPlanCache::get(length); }

// --- where the file lives -------------------------------------------------------------------

struct PathCase {
    // A null pointer stands for an unset variable.
    const char* xdgCacheHome;
    const char* home;
    std::optional<fs::path> expected;
};

// XDG_CACHE_HOME is used only when it is set, non-empty and absolute; otherwise the path falls
// back to HOME/.cache, and without an absolute HOME there is no path at all.
TEST(WisdomFilePath, LivesInTheXdgCacheFolderElseInTheHomeCache)
{
    const PathCase cases[] = {
        {"/var/cache/u", "/home/u", fs::path("/var/cache/u/orbiphon/fftw-wisdom")},
        {nullptr, "/home/u", fs::path("/home/u/.cache/orbiphon/fftw-wisdom")},
        {"", "/home/u", fs::path("/home/u/.cache/orbiphon/fftw-wisdom")},                // set but empty
        {"cache/relative", "/home/u", fs::path("/home/u/.cache/orbiphon/fftw-wisdom")},  // not absolute
        {nullptr, "relative", std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wisdomFilePath(c.xdgCacheHome, c.home), c.expected)
            << (c.xdgCacheHome ? c.xdgCacheHome : "(unset)") << ", " << (c.home ? c.home : "(unset)");
}

// --- round trip -----------------------------------------------------------------------------

TEST(WisdomFile, MeasuredPlansComeBackFromTheFileAndStillComputeTheDft)
{
    constexpr int length = 1024;
    const TemporaryFolder temporary;
    // The save must create both the missing cache and orbiphon folders.
    const fs::path file = temporary.path() / "cache" / "orbiphon" / "fftw-wisdom";  // folders made by the save
    forgetWisdom();
    drainUpgradeQueue();
    // Measures 1024 into the process's wisdom so the save has something to write.
    measure(length);
    ASSERT_TRUE(saveWisdom(file));

    // Forgetting first proves the later wisdomKnows comes from the file.
    forgetWisdom();
    ASSERT_FALSE(wisdomKnows(length));
    EXPECT_TRUE(loadWisdom(file));
    EXPECT_TRUE(wisdomKnows(length));

    // Plans from loaded wisdom: measured at once, even with an upgrader waiting, and exact.
    const DeferredMeasuring deferred;
    // Wisdom for 1024 is already loaded, so the plan is measured at construction even with
    // measuring deferred.
    REALFFT<float> fft(length, 1);
    EXPECT_TRUE(FFTPlanCache::measured(length));
    EXPECT_FALSE(FFTPlanCache::queued());
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(length);
    for (float& v : x) v = uniform(random);
    std::vector<float> re(length / 2 + 1), im(length / 2 + 1);
    ASSERT_TRUE(fft.fft({x.data(), {1, length}}, {re.data(), im.data(), {1, length / 2 + 1}, {length / 2 + 1, 1}}, 0));
    const auto reference = referenceForward(std::vector<double>(x.begin(), x.end()));
    double error = 0.0, norm = 0.0;
    for (std::size_t k = 0; k < reference.size(); ++k) {
        error += std::norm(std::complex<double>(re[k], im[k]) - reference[k]);
        norm += std::norm(reference[k]);
    }
    // Relative RMS error against the double-precision DFT.
    EXPECT_LT(std::sqrt(error / norm), 1e-6);
}

TEST(WisdomFile, SavingReplacesTheFileWholeAndLeavesNothingElseBesideIt)
{
    const TemporaryFolder temporary;
    const fs::path file = temporary.path() / "fftw-wisdom";
    forgetWisdom();
    // Process wisdom builds up, so the second save holds both 128 and 4096 and replaces the first
    // file.
    measure(128);
    ASSERT_TRUE(saveWisdom(file));
    measure(4096);
    ASSERT_TRUE(saveWisdom(file));

    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(temporary.path())) entries.push_back(entry.path());
    // Only the wisdom file itself is left in the folder, with no temporary or backup file beside
    // it.
    EXPECT_EQ(entries, std::vector<fs::path>{file});
    forgetWisdom();
    ASSERT_TRUE(loadWisdom(file));
    EXPECT_TRUE(wisdomKnows(128));
    EXPECT_TRUE(wisdomKnows(4096));
}

TEST(WisdomFile, AFileThatCannotBeWrittenIsReportedAndLeavesNothingBehind)
{
    const TemporaryFolder temporary;
    // A regular file stands where the wisdom file's folder would have to go, so the save cannot
    // create that folder.
    writeFile(temporary.path() / "taken", "a file where the folder should be");
    measure(64);
    EXPECT_FALSE(saveWisdom(temporary.path() / "taken" / "fftw-wisdom"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temporary.path())) ++entries;
    // The one entry is "taken" itself: the failed save left nothing of its own.
    EXPECT_EQ(entries, 1u);
}

// --- files that are ignored -----------------------------------------------------------------

// Puts at `file` what a case stands for, from a sound wisdom file's text.
using MakeFile = std::function<void(const std::string& sound, const fs::path& file)>;

// Both helpers keep the newline in the first line. Without a newline, find gives npos, npos + 1
// wraps to 0, so firstLine returns "" and afterFirstLine returns the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }
std::string afterFirstLine(const std::string& text) { return text.substr(text.find('\n') + 1); }

// The first line with its field `index` (fields separated by "; ") replaced.
std::string withField(const std::string& text, std::size_t index, const std::string& value)
{
    // pop_back drops the newline that firstLine keeps.
    std::string line = firstLine(text);
    line.pop_back();
    std::vector<std::string> fields;
    // Splits on "; ". On the last field find returns npos, so substr takes the rest of the line
    // and the loop stops.
    for (std::size_t start = 0;;) {
        const auto end = line.find("; ", start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    // at() throws if the line has fewer than index + 1 fields.
    fields.at(index) = value;
    std::string rebuilt;
    for (std::size_t i = 0; i < fields.size(); ++i) rebuilt += (i == 0 ? "" : "; ") + fields[i];
    return rebuilt + "\n" + afterFirstLine(text);
}

struct IgnoredCase {
    const char* name;
    MakeFile make;
};

class IgnoredWisdom : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredWisdom, AddsNothingAndKeepsWhatTheProcessKnew)
{
    // 2048 exists only in the file and 64 only in the process before the load, so the test can
    // tell what the load added from what it kept.
    constexpr int inFile = 2048;
    constexpr int knownBefore = 64;
    const TemporaryFolder temporary;
    const fs::path soundFile = temporary.path() / "sound";
    const fs::path file = temporary.path() / "fftw-wisdom";
    forgetWisdom();
    drainUpgradeQueue();
    measure(inFile);
    // The sound file has its own path, so each case can build its file from that text without
    // touching it.
    ASSERT_TRUE(saveWisdom(soundFile));
    const std::string sound = readFile(soundFile);
    forgetWisdom();
    measure(knownBefore);

    // Every case runs after 64 has been measured, right before the load.
    GetParam().make(sound, file);
    EXPECT_FALSE(loadWisdom(file));
    EXPECT_FALSE(wisdomKnows(inFile));
    EXPECT_TRUE(wisdomKnows(knownBefore));
}

INSTANTIATE_TEST_SUITE_P(
    WisdomFile, IgnoredWisdom,
    ::testing::Values(
        IgnoredCase{"missing", [](const std::string&, const fs::path&) {}},
        IgnoredCase{"empty", [](const std::string&, const fs::path& file) { writeFile(file, ""); }},
        IgnoredCase{"garbage",
                    [](const std::string&, const fs::path& file) {
                        // 3000 bytes from a fixed seed, so every run writes the same garbage.
                        std::string bytes(3000, '\0');
                        std::mt19937 random(3);
                        for (char& b : bytes) b = static_cast<char>(random() & 0xff);
                        writeFile(file, bytes);
                    }},
        IgnoredCase{"truncated",
                    [](const std::string& sound, const fs::path& file) {
                        // Keeps the first line whole and 9/10 of the wisdom after it, so only the
                        // FFTW part is cut short.
                        writeFile(file, sound.substr(0, firstLine(sound).size() + afterFirstLine(sound).size() * 9 / 10));
                    }},
        IgnoredCase{"oursButNoWisdom",
                    [](const std::string& sound, const fs::path& file) { writeFile(file, firstLine(sound)); }},
        IgnoredCase{"fftwsOwnWithoutOurLine",
                    [](const std::string& sound, const fs::path& file) { writeFile(file, afterFirstLine(sound)); }},
        IgnoredCase{"anotherFftw",
                    [](const std::string& sound, const fs::path& file) { writeFile(file, withField(sound, 1, "fftw-3.3.8")); }},
        IgnoredCase{"anotherProcessor",
                    [](const std::string& sound, const fs::path& file) {
                        // Changes only field 2 and leaves field 1 as saved.
                        writeFile(file, withField(sound, 2, "a processor measured elsewhere"));
                    }},
        IgnoredCase{"doublePrecisionWisdom",
                    [](const std::string& sound, const fs::path& file) {
                        std::string text = sound;
                        const auto at = text.find("fftwf_wisdom");
                        ASSERT_NE(at, std::string::npos);
                        // The 12 characters of "fftwf_wisdom" become the 11 of "fftw_wisdom", so
                        // the rest is the sound text unchanged.
                        text.replace(at, 12, "fftw_wisdom");
                        writeFile(file, text);
                    }},
        IgnoredCase{"implausiblyLarge",
                    [](const std::string& sound, const fs::path& file) {
                        // Pads a sound file with 2 << 20 = 2,097,152 spaces, so only its size
                        // should make it fail.
                        writeFile(file, sound + std::string(std::size_t{2} << 20, ' '));
                    }},
        IgnoredCase{"aFolder", [](const std::string&, const fs::path& file) { fs::create_directory(file); }},
        // Nothing ever writes to it: opening it to read would wait for ever.
        IgnoredCase{"aPipe", [](const std::string&, const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
