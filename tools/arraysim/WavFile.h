#pragma once
// Multichannel WAV files for the simulator and the analysis, without the product's framework:
// 32-bit float samples in WAVE_FORMAT_EXTENSIBLE (what any channel count above two needs).
// The reader also takes plain float and 16/24/32-bit integer PCM files.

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

struct WavData {
    int channels = 0;
    double sampleRate = 0.0;
    std::vector<float> interleaved;  // frames x channels

    [[nodiscard]] std::size_t frames() const
    {
        return channels > 0 ? interleaved.size() / static_cast<std::size_t>(channels) : 0;
    }
};

// Reads a whole file; throws std::runtime_error naming what is wrong with it.
WavData readWav(const std::string& path);

}  // namespace arraysim
