#pragma once
// A simulated recording of the array: uncorrelated noise sources as plane waves from stated
// directions on the as-built array, plus each capsule's self-noise, quantised to 24 bits with
// the array's header (temperature included) in the least significant bits. One period of a
// periodic signal: a longer recording repeats it without a seam.

#include <cstdint>
#include <vector>

#include "ArrayGeometry.h"

namespace arraysim {

struct Source {
    double azimuthDeg = 0.0;    // from +x towards +y
    double elevationDeg = 0.0;  // above the horizontal plane
    double levelDbfs = -30.0;   // rms of the pressure at the sphere centre, full scale 1
};

// The unit vector towards a source.
Vec3 directionOf(double azimuthDeg, double elevationDeg);

struct RecordingSpec {
    std::vector<Source> sources;
    double sampleRate = 48000.0;
    double temperatureC = 25.0;
    std::size_t periodFrames = std::size_t{1} << 16;  // a power of two
    // One-sided amplitude density of the self-noise (full scale per sqrt(Hz)), entry i at
    // i * noiseStepHz; empty for none.
    std::vector<double> noiseCurve;
    double noiseStepHz = 500.0;
    std::uint64_t seed = 1;
};

struct Recording {
    std::vector<float> capsules;  // periodFrames x 84, interleaved, quantised and stamped
    std::vector<float> omni;      // the summed source pressure at the sphere centre
};

// Throws std::invalid_argument for a period that is not a power of two.
Recording simulateRecording(const RecordingSpec& spec);

}  // namespace arraysim
