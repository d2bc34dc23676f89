// orbiphon-analyse run as a user runs it: a rendering it cannot judge (a broken file, silence,
// samples that are not numbers, too little after the lead-in, no true sources) fails with a
// message saying why, never with "result: pass", in bounded memory and time; an ideal
// rendering of a known scene passes.

#include "support/CommandRun.h"
#include "support/EncodedScene.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// The number of interleaved channels in the encoded scene, which the command reads from scene.wav.
constexpr int sceneChannels = 36;
// The limit is 512 MiB of peak resident memory for each run, which must hold even for files that
// declare huge sizes.
constexpr long memoryLimitKiB = 512 * 1024;

class AnalyseCommand : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id in the folder name keeps runs of this suite from sharing one folder.
        folder = fs::temp_directory_path() / ("orbiphon-analyse-command-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        std::ofstream(folder / "sources.txt") << "30 10 -26\n150 -20 -29\n";

        WavBytes scene;
        scene.channels = sceneChannels;
        scene.samples = encodedScene({{30.0, 10.0, -26.0}, {150.0, -20.0, -29.0}}, 72000, 31);
        auto omniSilent = scene;
        // This zeroes channel 0 of every frame and leaves the other 35 channels as they were. The
        // "order 0 silent" case uses it.
        for (std::size_t t = 0; t < omniSilent.samples.size(); t += sceneChannels) omniSilent.samples[t] = 0.0f;
        auto quiet = WavBytes::constant(4, 48000, 0.0f);
        auto rateZero = WavBytes::constant(4, 48000, 0.1f);
        rateZero.rate = 0;
        auto rateHuge = rateZero;
        // This is the largest value an unsigned 32-bit rate field can hold.
        rateHuge.rate = 0xffffffffu;
        auto truncated = WavBytes::constant(4, 100, 0.1f);
        // At 4 channels of 4-byte samples a frame takes 16 bytes. The header therefore claims 4800
        // frames (76800 bytes), while only 100 frames follow, as the expected message reads.
        truncated.declaredDataBytes = 4800 * 16;
        auto endless = truncated;
        // The declared size comes close to 4 GiB but the file still holds 100 frames. Reading must
        // not trust the declared size.
        endless.declaredDataBytes = 0xfffffff0u;

        const std::map<std::string, WavBytes> files = {
            {"scene.wav", scene},
            {"omni-silent.wav", omniSilent},
            {"header-only.wav", WavBytes::constant(4, 0, 0.0f)},
            {"wide-header-only.wav", WavBytes::constant(65535, 0, 0.0f)},
            {"truncated.wav", truncated},
            {"declared-4-GB.wav", endless},
            {"one-frame.wav", WavBytes::constant(4, 1, 0.1f)},
            {"shorter-than-lead-in.wav", WavBytes::constant(4, 20000, 0.1f)},
            {"rate-0.wav", rateZero},
            {"rate-4294967295.wav", rateHuge},
            {"silent.wav", quiet},
            {"nan.wav", WavBytes::constant(4, 48000, std::nanf(""))},
            {"inf.wav", WavBytes::constant(4, 48000, INFINITY)},
            {"wide-reference.wav", WavBytes::constant(65535, 2, 0.1f)},
        };
        // The map key is the file name inside the folder, which the tests use to name the file.
        for (const auto& [name, wav] : files) wav.write((folder / name).string());
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }

    // Runs the command with `arguments`, naming the fixture files by their file names.
    static CommandResult analyse(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command = {ORBIPHON_ANALYSE_COMMAND};
        // A name that exists in the folder becomes its full path. Options, and paths such as
        // /dev/zero, are passed on as given.
        for (const auto& a : arguments) command.push_back(fs::exists(folder / a) ? (folder / a).string() : a);
        // The 120-second limit bounds the time of each run, and a run that passes it is reported
        // as timed out.
        return runCommand(command, std::chrono::seconds(120));
    }

    static std::vector<std::string> fixtureFiles()
    {
        std::vector<std::string> names;
        // The names are sorted so that two listings compare equal whatever order the directory
        // gives.
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static inline fs::path folder;
};

TEST_F(AnalyseCommand, AnIdealRenderingOfTheTrueSourcesPasses)
{
    const auto result = analyse({"--in", "scene.wav", "--sources", "sources.txt"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("result: pass"), std::string::npos) << result.output;
    // No --reference is passed here, and the output must say that the latency was not checked.
    EXPECT_NE(result.output.find("not checked: the latency"), std::string::npos) << result.output;
}

struct BadCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

TEST_F(AnalyseCommand, WhatCannotBeJudgedFailsSayingWhy)
{
    const std::vector<std::string> sources = {"--sources", "sources.txt"};
    // This appends --sources sources.txt to a case. The last case leaves it out, so that a missing
    // --sources must itself fail.
    const auto with = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), sources.begin(), sources.end());
        return arguments;
    };
    const std::vector<BadCase> cases = {
        {"no samples", with({"--in", "header-only.wav"}), "header-only.wav: no audio frames"},
        {"65535 channels, no samples", with({"--in", "wide-header-only.wav"}), "no audio frames"},
        {"data shorter than declared", with({"--in", "truncated.wav"}),
         "declares 4800 frames (76800 bytes), the file holds only 100 frames"},
        {"a data size of 0xfffffff0", with({"--in", "declared-4-GB.wav"}), "the file holds only 100 frames"},
        {"one frame", with({"--in", "one-frame.wav"}), "needs at least 1024 frames"},
        {"shorter than the lead-in", with({"--in", "shorter-than-lead-in.wav"}), "needs at least 1024 frames"},
        {"a rate of 0", with({"--in", "rate-0.wav"}), "sample rate 0 Hz is outside the rates"},
        {"a rate of 4294967295", with({"--in", "rate-4294967295.wav"}), "sample rate 4294967295 Hz is outside"},
        {"silence", with({"--in", "silent.wav"}), "silent.wav: silent after the first 0.500 s"},
        {"NaN", with({"--in", "nan.wav"}), "frame 0, channel 0 is not a finite number"},
        {"infinity", with({"--in", "inf.wav"}), "frame 0, channel 0 is not a finite number"},
        {"an endless device", with({"--in", "/dev/zero"}), "/dev/zero is not a WAV file"},
        {"a reference of 65535 channels", with({"--in", "scene.wav", "--reference", "wide-reference.wav"}),
         "65535 channels; the reference is one channel"},
        {"order 0 silent", with({"--in", "omni-silent.wav"}), "dropouts: channel 0 is silent after the lead-in"},
        {"no true sources", {"--in", "scene.wav"}, "not checked: the directions (no --sources"},
    };
    // The listing taken before and after the runs shows that the command created or deleted
    // nothing in the folder.
    const auto before = fixtureFiles();
    for (const auto& c : cases) {
        const auto result = analyse(c.arguments);
        // Every case must end with exit status 1. A run cut off by the time limit is marked in the
        // message so that it is not mistaken for a plain failure.
        EXPECT_EQ(result.exitStatus, 1) << c.name << (result.timedOut ? " (timed out)" : "") << '\n' << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << '\n' << result.output;
        EXPECT_EQ(result.output.find("result: pass"), std::string::npos) << c.name << '\n' << result.output;
        // The memory is checked for each case, so that a file declaring 4 GiB or an endless device
        // is refused without being read into memory.
        EXPECT_LT(result.peakResidentKiB, memoryLimitKiB) << c.name;
    }
    EXPECT_EQ(fixtureFiles(), before);
}

}  // namespace
}  // namespace tavrin::test
