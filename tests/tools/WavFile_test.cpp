// The simulator's and the analysis' WAV files: what is written is read back exactly, files
// the framework's writers produce in other sample formats are read too, and a file whose
// header promises what is not there is refused, from a regular file or a stream, without
// trusting the header for memory or waiting for ever.

#include "WavFile.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

// The process id in the name keeps test processes running at once from overwriting each other's
// files.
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
        // The writer lives in its own scope, so it is closed and destroyed before the file is read
        // back.
        arraysim::WavWriter writer(path, 84, 44100.0);
        // 84 channels in blocks of 1, 0, 37 and 512 frames: 550 frames in all, and the empty block
        // must add nothing.
        for (const int frames : {1, 0, 37, 512}) {
            std::vector<float> block(static_cast<std::size_t>(frames) * 84);
            for (auto& v : block) v = sample(random);
            writer.write(block);
            all.insert(all.end(), block.begin(), block.end());
        }
        writer.close();
    }
    const auto wav = arraysim::readWav(path);
    // The file is removed before the checks, so a failed expectation does not leave it behind.
    std::filesystem::remove(path);
    EXPECT_EQ(wav.channels, 84);
    EXPECT_EQ(wav.sampleRate, 44100.0);
    EXPECT_EQ(wav.frames(), 550u);
    // Exact equality: float samples must come back bit for bit.
    EXPECT_EQ(wav.interleaved, all);
}

// A plain PCM file as another writer makes it: 16- or 24-bit little-endian integers.
void writePcm(const std::string& path, int bits, const std::vector<std::int32_t>& codes, int channels)
{
    std::ofstream out(path, std::ios::binary);
    // Low byte first (little-endian), cut to `bytes` bytes. For example, −1 at 16 bits is written
    // as 0xFF 0xFF, which is two's complement.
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
    // Byte rate = rate × bytes per sample × channels. For 24-bit stereo that is 48000 × 3 × 2.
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
    // `full` is 2^(bits−1). The six codes make 3 stereo frames, and each must read as code / full.
    // For example, at 16 bits −32768 gives −1.0 and 16384 gives 0.5.
    for (const auto& [bits, full] : std::vector<std::pair<int, double>>{{16, 32768.0}, {24, 8388608.0}}) {
        const auto top = static_cast<std::int32_t>(full);
        writePcm(path, bits, {0, 1, -1, top - 1, -top, top / 2}, 2);
        const auto wav = arraysim::readWav(path);
        EXPECT_EQ(wav.channels, 2);
        // ASSERT stops this case before the loop indexes past a short result.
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
    // A RIFF header whose form type is not WAVE.
    std::ofstream(path) << "RIFF....AVI something else";
    try {
        (void) arraysim::readWav(path);
        // Reached only when readWav returned instead of throwing.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    std::filesystem::remove(path);
    // Once the file is removed, a missing file must also throw runtime_error.
    EXPECT_THROW((void) arraysim::readWav(path), std::runtime_error);
}

// The message of the error `read` throws, or "" when it throws none.
template <class Read>
std::string errorOf(Read read)
{
    try {
        // Only runtime_error is caught. Any other exception passes through to the test.
        read();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

struct MalformedCase {
    const char* name;
    WavBytes wav;
    const char* message;
};

// Takes the file by value, so the shared base case is not changed.
WavBytes withDeclaredBytes(WavBytes wav, std::uint32_t bytes)
{
    wav.declaredDataBytes = bytes;
    return wav;
}

WavBytes withSample(WavBytes wav, std::size_t index, float value)
{
    wav.samples[index] = value;
    return wav;
}

TEST(WavReaderTest, AFileThatDoesNotHoldWhatItsHeaderSaysIsRefusedSayingWhatIsThere)
{
    // 4 channels of 32-bit floats: 16 bytes per frame, so 100 frames are 1600 bytes of data.
    const auto hundredFrames = WavBytes::constant(4, 100, 0.25f);
    auto eightBits = hundredFrames;
    eightBits.format = 1;
    eightBits.bits = 8;
    auto noChannels = hundredFrames;
    noChannels.channels = 0;
    // 4800 × 16 = 76800 declared bytes is 4800 frames. The NaN at index 4 × 7 + 2 is frame 7,
    // channel 2. The infinity at 4 × 99 + 3 is the very last sample.
    const std::vector<MalformedCase> cases = {
        {"no frames", WavBytes::constant(4, 0, 0.0f), "no audio frames"},
        {"data shorter than declared", withDeclaredBytes(hundredFrames, 4800 * 16),
         "its header declares 4800 frames (76800 bytes), the file holds only 100 frames (1600 bytes)"},
        {"a size beyond any file", withDeclaredBytes(hundredFrames, 0xfffffff0u), "the file holds only 100 frames"},
        {"no channels", noChannels, "no channels"},
        {"8-bit samples", eightBits, "unsupported sample format"},
        {"a NaN", withSample(hundredFrames, 4 * 7 + 2, std::nanf("")), "frame 7, channel 2 is not a finite number"},
        {"an infinity", withSample(hundredFrames, 4 * 99 + 3, -INFINITY), "frame 99, channel 3 is not a finite number"},
    };
    const std::string path = tempPath("malformed.wav");
    for (const auto& c : cases) {
        // Each case truncates and rewrites the same path.
        c.wav.write(path);
        const auto error = errorOf([&] { (void) arraysim::readWav(path); });
        // The error must name both the file and what is wrong with it.
        EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
    std::filesystem::remove(path);
}

// A FIFO at `path` fed with `bytes` by a writer thread, which closes it when done.
class FifoWriter {
public:
    FifoWriter(const std::string& fifo, std::string content) : path(fifo), bytes(std::move(content))
    {
        ::mkfifo(path.c_str(), 0600);
        writer = std::thread([this] {
            // Opening a FIFO for writing blocks until a reader opens it.
            const int fd = ::open(path.c_str(), O_WRONLY);  // waits for the reader
            for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
                // A pipe write may take only part of the bytes, so the loop continues from `done`.
                const auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (wrote <= 0) break;
                done += static_cast<std::size_t>(wrote);
            }
            ::close(fd);
        });
    }
    // join returns only after the writer thread has finished, which needs a reader to have opened
    // the FIFO. The FIFO is removed after that.
    ~FifoWriter()
    {
        writer.join();
        std::filesystem::remove(path);
    }

private:
    std::string path;
    std::string bytes;
    std::thread writer;
};

std::string bytesOf(const WavBytes& wav)
{
    const std::string path = tempPath("bytes.wav");
    wav.write(path);
    // Reads the file back to get exactly the bytes WavBytes::write produced.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
}

TEST(WavReaderTest, AStreamIsReadWholeAndOneThatEndsEarlySaysHowMuchCame)
{
    const std::string fifo = tempPath("stream.wav");
    auto whole = WavBytes::constant(3, 1000, 0.0f);
    // i / 4096 is exact in float and differs for every sample, so reordered or lost samples break
    // the equality.
    for (std::size_t i = 0; i < whole.samples.size(); ++i) whole.samples[i] = static_cast<float>(i) / 4096.0f;
    {
        FifoWriter writer(fifo, bytesOf(whole));
        const auto wav = arraysim::readWav(fifo);
        EXPECT_EQ(wav.channels, 3);
        EXPECT_EQ(wav.interleaved, whole.samples);
    }
    {
        // 3 channels of floats: 12 bytes per frame. The header declares 4800 frames, but the
        // writer closes the FIFO after 100 frames, so the stream ends early.
        FifoWriter writer(fifo, bytesOf(withDeclaredBytes(WavBytes::constant(3, 100, 0.5f), 4800 * 12)));
        const auto error = errorOf([&] { (void) arraysim::readWav(fifo); });
        EXPECT_NE(error.find("the data ended after 100 of the 4800 frames its header declares"), std::string::npos)
            << error;
    }
}

TEST(WavReaderTest, NeitherAnEndlessDeviceNorAFifoWithoutAWriterHoldsTheReader)
{
    // /dev/zero never ends: the header alone is read and refused.
    EXPECT_NE(errorOf([] { (void) arraysim::readWav("/dev/zero"); }).find("is not a WAV file"), std::string::npos);

    const std::string fifo = tempPath("nobody.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever opens this FIFO. The test passes only if the reader gives up within its 200
    // ms limit with "nothing arrived" instead of waiting.
    const auto error = errorOf([&] { arraysim::WavReader reader(fifo, std::chrono::milliseconds(200)); });
    // Removed before the check, so a failure does not leave the FIFO behind.
    std::filesystem::remove(fifo);
    EXPECT_NE(error.find("nothing arrived"), std::string::npos) << error;

    const auto folder = std::filesystem::temp_directory_path().string();
    // A directory passed as the file must be refused by name.
    EXPECT_NE(errorOf([&] { (void) arraysim::readWav(folder); }).find("is a directory"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
