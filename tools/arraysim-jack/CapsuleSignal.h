#pragma once
// The capsule signals the simulator plays: a loop of rigid-sphere capsule signals (a plane
// wave or diffuse noise, computed once, periodic so the loop has no seam), or the counter
// pattern, plus the interface's steady 8 and 16 kHz tones, quantised to the sample grid with
// the header stamped into the least significant bits.

#include "Options.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tavrin::jacksim {

class CapsuleSignal {
public:
    // Computes the loop for `sampleRate` (a plane wave takes about a second, diffuse noise a
    // few seconds).
    CapsuleSignal(const Options& options, double sampleRate);

    // [JACK thread] The next `frames` frames, interleaved frames × ports, into `block`, which
    // is resized to frames · ports; allocation-free while that fits its capacity.
    void render(std::vector<float>& block, int frames);

    [[nodiscard]] int ports() const noexcept { return portCount; }
    [[nodiscard]] const std::array<std::uint16_t, 5>& header() const noexcept { return words; }
    [[nodiscard]] double step() const noexcept { return gridStep; }

    // Loop lengths of the table signals, frames (powers of two). Diffuse noise costs one
    // sphere response per wave and bin, so its loop is shorter.
    static constexpr std::size_t planeWaveLoopFrames = std::size_t{1} << 15;
    static constexpr std::size_t noiseLoopFrames = std::size_t{1} << 13;
    static constexpr int noiseWaves = 24;

private:
    void addTones(std::vector<float>& block, int frames);

    int portCount;
    SignalKind kind;
    std::array<std::uint16_t, 5> words;
    double gridStep;

    std::vector<float> loop;  // loopFrames × 84 interleaved, empty for counter and silence
    std::size_t loopFrames = 0;
    std::size_t loopPosition = 0;
    std::int64_t frame = 0;

    struct Tone {
        double phase = 0.0;
        double increment = 0.0;           // radians per frame
        std::vector<float> sineWeight;    // per port: amplitude · cos(phase offset)
        std::vector<float> cosineWeight;  // per port: amplitude · sin(phase offset)
    };
    std::vector<Tone> tones;
};

}  // namespace tavrin::jacksim
