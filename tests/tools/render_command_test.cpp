// orbiphon-render run as a user runs it, on the built plug-in: an input it cannot render (a
// broken file, channels that do not fit the plug-in's input, a rate it does not run at,
// samples that are not numbers, a FIFO nobody writes) and an output path that is no regular
// file fail with a message saying why, write nothing, delete nothing and stay within bounded
// memory and time; a good render replaces its target whole and needs no display.

#include "WavFile.h"
#include "support/CommandRun.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

#ifdef ORBIPHON_RENDER_COMMAND

// The limit is 1 GiB of peak resident memory for each failing run.
constexpr long memoryLimitKiB = 1024 * 1024;
// out.wav is reset to this text before every test, so a failing run can be shown to have left it
// alone.
const std::string previousOutput = "an earlier rendering";

WavBytes capsuleNoise(std::uint16_t channels, std::size_t frames)
{
    // The fixed seed makes every file built here hold the same noise.
    std::mt19937 random(84);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    WavBytes wav;
    wav.channels = channels;
    wav.samples.resize(frames * channels);
    // Every sample lies in ±0.1, so a file holds finite, non-silent values in the given number of
    // channels.
    for (auto& v : wav.samples) v = noise(random);
    return wav;
}

// The first bytes of a file (a failed render of the old kind wrote gigabytes).
std::string contentOf(const fs::path& path, std::size_t limit = 1 << 20)
{
    std::ifstream in(path, std::ios::binary);
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    // The string is shrunk to the number of bytes actually read. A missing file gives an empty
    // string, and a huge one is cut off at the limit, 1 MiB by default.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

class RenderCommand : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id in the folder name keeps concurrent runs apart.
        folder = fs::temp_directory_path() / ("orbiphon-render-command-" + std::to_string(::getpid()));
        fs::create_directories(folder / "home");
        // This is the directory that the "empty folder as output" case names as its output.
        fs::create_directories(folder / "empty-folder");
        ::mkfifo((folder / "fifo").c_str(), 0600);

        auto withNaN = capsuleNoise(84, 4800);
        // The index is frame × 84 + channel, so this is frame 2400, channel 17, which the expected
        // message names.
        withNaN.samples[2400 * 84 + 17] = std::nanf("");
        auto truncated = capsuleNoise(84, 100);
        // At 84 channels of 4-byte samples the header declares 4800 frames, or 1612800 bytes,
        // while 100 frames follow.
        truncated.declaredDataBytes = 4800 * 84 * 4;
        auto endless = truncated;
        endless.declaredDataBytes = 0xfffffff0u;
        auto rateZero = capsuleNoise(84, 4800);
        rateZero.rate = 0;
        auto rateHuge = rateZero;
        rateHuge.rate = 0xffffffffu;
        const std::map<std::string, WavBytes> files = {
            {"capsules.wav", capsuleNoise(84, 4800)},
            {"nan.wav", withNaN},
            {"truncated.wav", truncated},
            {"declared-4-GB.wav", endless},
            {"header-only.wav", WavBytes::constant(84, 0, 0.0f)},
            {"65535-channels.wav", capsuleNoise(65535, 2)},
            {"1-channel.wav", capsuleNoise(1, 4800)},
            {"2-channels.wav", capsuleNoise(2, 4800)},
            {"36-channels.wav", capsuleNoise(36, 4800)},
            {"rate-0.wav", rateZero},
            {"rate-4294967295.wav", rateHuge},
        };
        for (const auto& [name, wav] : files) wav.write((folder / name).string());
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }

    // Each test starts with out.wav holding the earlier text, so a test can check whether it was
    // replaced or left alone.
    void SetUp() override { std::ofstream(folder / "out.wav", std::ios::binary | std::ios::trunc) << previousOutput; }

    // Runs the command on the built bundle, naming the fixture files by their file names.
    static CommandResult render(const std::vector<std::string>& arguments, const std::vector<std::string>& prefix = {},
                                EnvironmentChanges environment = {})
    {
        // The prefix lets a test run the command under another program, such as strace.
        std::vector<std::string> command = prefix;
        command.insert(command.end(), {ORBIPHON_RENDER_COMMAND, "--lv2-path", ORBIPHON_LV2_DIR, "--uri",
                                       ORBIPHON_LV2_URI, "--speed", "0", "--block", "256"});
        // A name that exists in the folder becomes its full path. Options, and paths such as
        // /dev/zero, are passed on as given.
        for (const auto& a : arguments) command.push_back(fs::exists(folder / a) ? (folder / a).string() : a);
        // The framework's LV2 hosting also searches ~/.lv2: an empty home keeps installed copies out.
        environment.emplace_back("HOME", (folder / "home").string());
        return runCommand(command, std::chrono::seconds(120), environment);
    }

    // Every entry of the folder with its kind, so a deleted or replaced one shows.
    static std::vector<std::string> folderEntries()
    {
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(folder))
            entries.push_back(entry.path().filename().string() + (entry.is_regular_file() ? "" : " (not a file)"));
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    static inline fs::path folder;
};

TEST_F(RenderCommand, ARenderWithoutADisplayReplacesItsTargetWholeAndConnectsToNoDisplay)
{
    const auto before = folderEntries();
    // The trace file lies outside the folder, so it does not change the folder listing compared at
    // the end.
    const auto trace = fs::temp_directory_path() / ("orbiphon-render-trace-" + std::to_string(::getpid()));
    // strace follows child processes (-f) and records only connect calls into the trace file. The
    // command runs with DISPLAY removed from its environment.
    const auto result = render({"--in", "capsules.wav", "--out", "out.wav", "--out-channels", "36"},
                               {"/usr/bin/strace", "-f", "--seccomp-bpf", "-qq", "-e", "trace=connect", "-o", trace.string()},
                               {{"DISPLAY", std::nullopt}});
    const auto connections = contentOf(trace);
    fs::remove(trace);

    ASSERT_EQ(result.exitStatus, 0) << result.output;
    // A connection to a local X server would go through a socket path containing X11-unix.
    EXPECT_EQ(connections.find("X11-unix"), std::string::npos) << connections;
    EXPECT_EQ(connections.find("htons(60"), std::string::npos) << connections;  // X over TCP
    const auto written = arraysim::readWav((folder / "out.wav").string());
    EXPECT_EQ(written.channels, 36);
    // The input holds 4800 frames, and the output must hold the same number.
    EXPECT_EQ(written.frames(), 4800u);
    EXPECT_EQ(folderEntries(), before);  // no temporary file left beside it
}

TEST_F(RenderCommand, APluginFolderGivenRelativeToTheWorkingDirectoryIsFound)
{
    const auto relative = fs::relative(ORBIPHON_LV2_DIR, fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    // This relative --lv2-path comes after the absolute one that render always passes. The plug-in
    // must still be found when the path is given relative to the working directory.
    const auto result = render({"--lv2-path", relative.string(), "--in", "capsules.wav", "--out", "out.wav"});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(arraysim::readWav((folder / "out.wav").string()).frames(), 4800u);
}

struct BadCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

TEST_F(RenderCommand, WhatCannotBeRenderedFailsSayingWhyAndTouchesNothing)
{
    // Every case except the two about the output renders into out.wav, which holds previousOutput
    // before each run.
    const auto in = [](const std::string& file) { return std::vector<std::string>{"--in", file, "--out", "out.wav"}; };
    const std::vector<BadCase> cases = {
        {"data shorter than declared", in("truncated.wav"),
         "declares 4800 frames (1612800 bytes), the file holds only 100 frames"},
        {"a data size of 0xfffffff0", in("declared-4-GB.wav"), "the file holds only 100 frames"},
        {"no frames", in("header-only.wav"), "header-only.wav: no audio frames"},
        {"65535 channels", in("65535-channels.wav"), "65535 channels; the plug-in's input takes 84 to 89"},
        {"1 channel", in("1-channel.wav"), "1 channels; the plug-in's input takes 84 to 89"},
        {"2 channels", in("2-channels.wav"), "2 channels; the plug-in's input takes 84 to 89"},
        {"36 channels", in("36-channels.wav"), "36 channels; the plug-in's input takes 84 to 89"},
        {"a NaN", in("nan.wav"), "frame 2400, channel 17 is not a finite number; nothing written"},
        {"a rate of 0", in("rate-0.wav"), "sample rate 0 Hz is outside the rates the plug-in runs at"},
        {"a rate of 4294967295", in("rate-4294967295.wav"), "sample rate 4294967295 Hz is outside"},
        {"an endless device", in("/dev/zero"), "/dev/zero is not a WAV file"},
        {"a FIFO nobody writes", in("fifo"), "fifo: nothing arrived"},
        {"an empty folder as output", {"--in", "capsules.wav", "--out", "empty-folder"}, "empty-folder is a directory"},
        {"a FIFO as output", {"--in", "capsules.wav", "--out", "fifo"}, "fifo is not a regular file"},
    };
    const auto before = folderEntries();
    for (const auto& c : cases) {
        const auto result = render(c.arguments);
        EXPECT_EQ(result.exitStatus, 1) << c.name << (result.timedOut ? " (timed out)" : "") << '\n' << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << '\n' << result.output;
        // "wrote:" must not appear in the output of any failing run.
        EXPECT_EQ(result.output.find("wrote:"), std::string::npos) << c.name << '\n' << result.output;
        EXPECT_LT(result.peakResidentKiB, memoryLimitKiB) << c.name;
        // Both the folder's entries and the contents of out.wav must be unchanged after each case.
        EXPECT_EQ(folderEntries(), before) << c.name;
        EXPECT_EQ(contentOf(folder / "out.wav"), previousOutput) << c.name;
    }
}

#else

// Without ORBIPHON_RENDER_COMMAND the suite is reported as skipped rather than as passed.
TEST(RenderCommand, NeedsTheReleaseTree)
{
    GTEST_SKIP() << "the render command and the plug-in are built in the release tree only";
}

#endif

}  // namespace
}  // namespace tavrin::test
