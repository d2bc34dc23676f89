#pragma once
// Command line of the JACK array simulator.

#include <optional>
#include <string>

namespace tavrin::jacksim {

enum class SignalKind { planeWave, diffuseNoise, counter, silence };

struct Options {
    std::string name = "orbiphon 0a1b2c";  // JACK client name, taken exactly
    int ports = 84;                        // 84, or fewer to play a miswired interface
    SignalKind signal = SignalKind::planeWave;
    double frequencyHz = 1000.0;           // plane wave
    double azimuthDeg = 0.0;               // plane wave direction
    double elevationDeg = 0.0;
    double levelDbfs = -20.0;              // plane wave (peak) or noise (rms) at the sphere centre
    std::optional<double> tonesDbfs;       // the interface's 8 and 16 kHz tones, off when empty
    double temperatureC = 20.0;            // header word 1 and the simulated air
    int stepBits = 24;                     // sample grid 2^-(stepBits-1)
    int marker = 2;                        // header word 0; anything but 2 is a corrupted marker
    std::optional<double> seconds;         // stop after this long; run until interrupted when empty
    bool idealGeometry = false;            // the design instead of the as-built array
    unsigned long long seed = 1;
    bool help = false;
};

// Parses argv; throws std::invalid_argument with a message for the user on a bad option.
[[nodiscard]] Options parseOptions(int argc, const char* const* argv);

// The --help text.
[[nodiscard]] std::string usage();

}  // namespace tavrin::jacksim
