/*
 * Builds one period of a simulated array recording. Each source is Gaussian noise at its rms
 * level; it is summed into the omni channel and handed as a plane wave from its direction to
 * planeWaveSignals on the as-built geometry. Optional self-noise, seeded from the same generator,
 * is added sample by sample, and stampHeader then writes the header words for the temperature.
 */
#include "Recording.h"

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "Signals.h"
#include "StreamHeader.h"

namespace arraysim {

// Converts spherical to Cartesian: azimuth 0 and elevation 0 give +x, azimuth 90 gives +y, and
// elevation 90 gives +z whatever the azimuth.
Vec3 directionOf(double azimuthDeg, double elevationDeg)
{
    const double az = azimuthDeg * std::numbers::pi / 180.0;
    const double el = elevationDeg * std::numbers::pi / 180.0;
    return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

Recording simulateRecording(const RecordingSpec& spec)
{
    const std::size_t n = spec.periodFrames;
    // n < 2 rules out 0 and 1 along with non-powers of two, so 48000 throws while 65536 passes.
    if (n < 2 || (n & (n - 1)) != 0) throw std::invalid_argument("the period must be a power of two");
    const auto geometry = ArrayGeometry::asBuilt();
    const auto capsules = static_cast<int>(geometry.capsules.size());

    // One generator seeded from spec.seed draws every source's samples in list order and then the
    // self-noise seed, so the draws here depend only on the seed and the order of sources.
    std::mt19937_64 random(spec.seed);
    std::normal_distribution<double> normal;
    std::vector<PlaneWave> waves;
    Recording recording;
    recording.omni.assign(n, 0.0f);
    for (const auto& source : spec.sources) {
        // Converts the dBFS level to a linear rms: -30 dBFS gives 10^(-1.5), about 0.0316.
        const double rms = std::pow(10.0, source.levelDbfs / 20.0);
        std::vector<double> signal(n);
        for (auto& v : signal) v = rms * normal(random);
        for (std::size_t t = 0; t < n; ++t) recording.omni[t] += static_cast<float>(signal[t]);
        waves.push_back({directionOf(source.azimuthDeg, source.elevationDeg), std::move(signal)});
    }
    // With no sources the capsule block is n × capsules zeros, so the self-noise and the header
    // still have a buffer to go into.
    recording.capsules = waves.empty() ? std::vector<float>(n * static_cast<std::size_t>(capsules), 0.0f)
                                       : planeWaveSignals(geometry, waves, spec.sampleRate, spec.temperatureC);
    if (!spec.noiseCurve.empty()) {
        const auto noise = selfNoiseSignals(static_cast<int>(n), capsules, spec.sampleRate, spec.noiseCurve,
                                            spec.noiseStepHz, random());
        for (std::size_t i = 0; i < noise.size(); ++i) recording.capsules[i] += noise[i];
    }
    stampHeader(recording.capsules, capsules, headerWordsFor(spec.temperatureC));
    return recording;
}

}  // namespace arraysim
