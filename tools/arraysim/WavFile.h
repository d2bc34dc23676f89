#pragma once
// Multichannel WAV files for the simulator and the analysis, without the product's framework:
// 32-bit float samples in WAVE_FORMAT_EXTENSIBLE (what any channel count above two needs).
// The reader also takes plain float and 16/24/32-bit integer PCM files.

#include "FileInput.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace arraysim {

// Streams interleaved float frames into a WAV file; the sizes in the header are written when
// the file is closed (or the writer destroyed).
class WavWriter {
public:
    // Throws std::runtime_error when the file cannot be created.
    WavWriter(const std::string& path, int channels, double sampleRate);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends interleaved frames (size a multiple of the channel count).
    void write(const std::vector<float>& interleaved);
    // Fixes the header and closes; throws when anything could not be written.
    void close();

private:
    std::ofstream file;
    int channels;
    double sampleRateHz;
    std::uint64_t dataBytes = 0;
};

// Streams the samples of a WAV file block by block, from a regular file, a device or a FIFO.
// Nothing in the header is trusted for an allocation or a read: a regular file must hold the
// data its header declares, a stream is read in bounded blocks and checked at its end.
// Samples that are not finite numbers are refused: nothing here can judge or render them.
class WavReader {
public:
    // Reads and checks the header; throws std::runtime_error naming the path and what is
    // wrong (not a WAV file, an unsupported format, no frames, less data than declared).
    explicit WavReader(const std::string& path,
                       std::chrono::milliseconds stallLimit = FileInput::defaultStallLimit);

    [[nodiscard]] int channels() const noexcept { return channelCount; }
    [[nodiscard]] double sampleRate() const noexcept { return rate; }
    // The frames the header declares.
    [[nodiscard]] std::uint64_t frames() const noexcept { return declaredFrames; }
    // True when the file was found to hold every declared frame before any was read.
    [[nodiscard]] bool lengthChecked() const noexcept { return checked; }
    [[nodiscard]] const std::string& path() const noexcept { return input.path(); }

    // Reads up to `count` frames into `interleaved` (count x channels), fewer only where the
    // data ends. Allocates nothing. Throws std::runtime_error on a sample that is not a finite
    // number, a stalled stream or a read error.
    std::size_t read(float* interleaved, std::size_t count);
    [[nodiscard]] std::uint64_t framesRead() const noexcept { return done; }
    // Throws std::runtime_error when the data ended before the declared frames.
    void expectComplete() const;

private:
    void readFormat(std::uint32_t chunkBytes);
    void startData(std::uint32_t chunkBytes);

    FileInput input;
    std::uint16_t encoding = 0;
    int bits = 0;
    int channelCount = 0;
    double rate = 0.0;
    std::size_t frameBytes = 0;
    std::uint64_t declaredFrames = 0;
    std::uint64_t done = 0;
    bool checked = false;
    std::vector<std::uint8_t> raw;  // one block of samples as stored
};

struct WavData {
    int channels = 0;
    double sampleRate = 0.0;
    std::vector<float> interleaved;  // frames x channels

    [[nodiscard]] std::size_t frames() const
    {
        return channels > 0 ? interleaved.size() / static_cast<std::size_t>(channels) : 0;
    }
};

// Reads the rest of a file (memory grows with the data read, not with its header); throws
// std::runtime_error naming what is wrong with it.
WavData readWav(WavReader& reader);
WavData readWav(const std::string& path);

}  // namespace arraysim
