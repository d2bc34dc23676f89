// The simulator's and the analysis' WAV files: what is written is read back exactly, and
// files the framework's writers produce in other sample formats are read too.

#include "WavFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

std::string tempPath(const std::string& name)
{
    const auto file = "orbiphon-wav-" + std::to_string(::getpid()) + "-" + name;
    return (std::filesystem::temp_directory_path() / file).string();
}

TEST(WavFileTest, ManyChannelsWrittenInPiecesAreReadBackExactly)
{
    const std::string path = tempPath("roundtrip.wav");
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> all;
    {
        arraysim::WavWriter writer(path, 84, 44100.0);
        for (const int frames : {1, 0, 37, 512}) {
            std::vector<float> block(static_cast<std::size_t>(frames) * 84);
            for (auto& v : block) v = sample(random);
            writer.write(block);
            all.insert(all.end(), block.begin(), block.end());
        }
        writer.close();
    }
    const auto wav = arraysim::readWav(path);
    std::filesystem::remove(path);
    EXPECT_EQ(wav.channels, 84);
    EXPECT_EQ(wav.sampleRate, 44100.0);
    EXPECT_EQ(wav.frames(), 550u);
    EXPECT_EQ(wav.interleaved, all);
}

// A plain PCM file as another writer makes it: 16- or 24-bit little-endian integers.
void writePcm(const std::string& path, int bits, const std::vector<std::int32_t>& codes, int channels)
{
    std::ofstream out(path, std::ios::binary);
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(v >> (8 * i)));
    };
    const auto width = static_cast<std::uint32_t>(bits / 8);
    const auto dataBytes = static_cast<std::uint32_t>(codes.size()) * width;
    out << "RIFF";
    put(36 + dataBytes, 4);
    out << "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(static_cast<std::uint32_t>(channels), 2);
    put(48000, 4);
    put(48000 * width * static_cast<std::uint32_t>(channels), 4);
    put(width * static_cast<std::uint32_t>(channels), 2);
    put(static_cast<std::uint32_t>(bits), 2);
    out << "data";
    put(dataBytes, 4);
    for (const auto code : codes) put(static_cast<std::uint32_t>(code), static_cast<int>(width));
}

TEST(WavFileTest, IntegerSamplesAreScaledToFullScaleWithTheirSign)
{
    const std::string path = tempPath("pcm.wav");
    for (const auto& [bits, full] : std::vector<std::pair<int, double>>{{16, 32768.0}, {24, 8388608.0}}) {
        const auto top = static_cast<std::int32_t>(full);
        writePcm(path, bits, {0, 1, -1, top - 1, -top, top / 2}, 2);
        const auto wav = arraysim::readWav(path);
        EXPECT_EQ(wav.channels, 2);
        ASSERT_EQ(wav.interleaved.size(), 6u) << bits;
        const std::vector<double> expected = {0.0, 1.0 / full, -1.0 / full, (full - 1) / full, -1.0, 0.5};
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_FLOAT_EQ(wav.interleaved[i], static_cast<float>(expected[i])) << bits << " bits, sample " << i;
    }
    std::filesystem::remove(path);
}

TEST(WavFileTest, AFileThatIsNotAWavFileIsRefusedWithItsName)
{
    const std::string path = tempPath("not.wav");
    std::ofstream(path) << "RIFF....AVI something else";
    try {
        (void) arraysim::readWav(path);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    std::filesystem::remove(path);
    EXPECT_THROW((void) arraysim::readWav(path), std::runtime_error);
}

}  // namespace
}  // namespace tavrin::test
