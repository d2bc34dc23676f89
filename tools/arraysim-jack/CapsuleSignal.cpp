/*
 * Fills the audio blocks a simulated capsule array sends. Each block holds a counter pattern, a
 * precomputed loop of a plane wave or diffuse noise over 84 capsules, or silence; optional
 * interface tones are added and a header is then stamped on. The constructor builds the loop and
 * the per-port tone weights once. Each render call then fills one block for portCount ports and
 * advances the frame counter, the loop position and the tone phases, which carry over between
 * calls.
 */
#include "CapsuleSignal.h"

#include "ArrayGeometry.h"
#include "Signals.h"
#include "StreamHeader.h"
#include "CounterPattern.h"

#include <cmath>
#include <numbers>
#include <random>

namespace tavrin::jacksim {

namespace {

constexpr int arrayCapsules = 84;

double fromDb(double db) { return std::pow(10.0, db / 20.0); }

arraysim::Vec3 direction(double azimuthDeg, double elevationDeg)
{
    const double az = azimuthDeg * std::numbers::pi / 180.0;
    const double el = elevationDeg * std::numbers::pi / 180.0;
    return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

// A sine whose frequency is rounded to a whole number of cycles per loop, so the loop is seamless.
std::vector<double> loopedSine(double frequencyHz, double sampleRate, double amplitude)
{
    const double n = static_cast<double>(CapsuleSignal::planeWaveLoopFrames);
    // If the loop held 48000 frames at 48 kHz, 1000.4 Hz would become 1000 whole cycles. The floor
    // of one cycle keeps a very low or zero frequency from giving a flat loop.
    const double cycles = std::max(1.0, std::round(frequencyHz * n / sampleRate));
    std::vector<double> signal(CapsuleSignal::planeWaveLoopFrames);
    for (std::size_t t = 0; t < signal.size(); ++t)
        signal[t] = amplitude * std::sin(2.0 * std::numbers::pi * cycles * static_cast<double>(t) / n);
    return signal;
}

std::vector<float> loopFor(const Options& options, double sampleRate)
{
    // The plane wave and the noise are computed for either the ideal or the as-built capsule
    // positions.
    const auto geometry = options.idealGeometry ? arraysim::ArrayGeometry::ideal() : arraysim::ArrayGeometry::asBuilt();
    switch (options.signal) {
    case SignalKind::planeWave: {
        const arraysim::PlaneWave wave{direction(options.azimuthDeg, options.elevationDeg),
                                       loopedSine(options.frequencyHz, sampleRate, fromDb(options.levelDbfs))};
        return arraysim::planeWaveSignals(geometry, {wave}, sampleRate, options.temperatureC);
    }
    case SignalKind::diffuseNoise:
        return arraysim::diffuseNoiseSignals(geometry, static_cast<int>(CapsuleSignal::noiseLoopFrames), sampleRate,
                                             options.temperatureC, fromDb(options.levelDbfs), options.seed,
                                             CapsuleSignal::noiseWaves);
    // Counter and silence get an empty loop, so loopFrames is 0 and render never reads the loop
    // for them.
    case SignalKind::counter:
    case SignalKind::silence:
        break;
    }
    return {};
}

}  // namespace

CapsuleSignal::CapsuleSignal(const Options& options, double sampleRate)
    : portCount(options.ports),
      kind(options.signal),
      words(arraysim::headerWordsFor(options.temperatureC, options.marker)),
      gridStep(std::ldexp(1.0, -(options.stepBits - 1))),
      loop(loopFor(options, sampleRate)),
      loopFrames(loop.size() / arrayCapsules)
{
    if (!options.tonesDbfs) return;
    // The interface's tones reach every capsule with a slightly different level and phase.
    std::mt19937_64 random(options.seed);
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    for (const double hz : {8000.0, 16000.0}) {
        // Tones at or above Nyquist are skipped: at a rate of 32000 Hz only the 8 kHz tone
        // remains.
        if (hz >= sampleRate / 2) continue;
        Tone tone;
        tone.increment = 2.0 * std::numbers::pi * hz / sampleRate;
        for (int p = 0; p < portCount; ++p) {
            // The amplitude varies within ±10% of the level and the phase offset o within ±0.3
            // rad. The weights A·cos(o) and A·sin(o) make the tone A·sin(phase + o).
            const double amplitude = fromDb(*options.tonesDbfs) * (1.0 + 0.1 * spread(random));
            const double offset = 0.3 * spread(random);
            tone.sineWeight.push_back(static_cast<float>(amplitude * std::cos(offset)));
            tone.cosineWeight.push_back(static_cast<float>(amplitude * std::sin(offset)));
        }
        tones.push_back(std::move(tone));
    }
}

void CapsuleSignal::render(std::vector<float>& block, int frames)
{
    const auto width = static_cast<std::size_t>(portCount);
    const auto count = static_cast<std::size_t>(std::max(frames, 0));
    // Resized to frames × ports; negative frame counts are treated as zero.
    block.resize(count * width);
    switch (kind) {
    case SignalKind::counter:
        for (std::size_t f = 0; f < count; ++f)
            for (std::size_t p = 0; p < width; ++p)
                block[f * width + p] = static_cast<float>(
                    static_cast<double>(counterCode(frame + static_cast<std::int64_t>(f), static_cast<int>(p), gridStep)) *
                    gridStep);
        break;
    case SignalKind::planeWave:
    case SignalKind::diffuseNoise:
        for (std::size_t f = 0; f < count; ++f) {
            // Copies the first portCount capsules of each loop frame; the modulo wraps the loop
            // across block boundaries.
            const float* in = &loop[((loopPosition + f) % loopFrames) * arrayCapsules];
            std::copy(in, in + width, &block[f * width]);
        }
        break;
    case SignalKind::silence:
        std::fill(block.begin(), block.end(), 0.0f);
        break;
    }
    addTones(block, frames);
    // Stamped after the tones are added, so the tones never alter what it writes.
    arraysim::stampHeader(block, portCount, words, gridStep);
    // Only advanced when a loop exists, which avoids a modulo by zero for counter and silence.
    if (loopFrames > 0) loopPosition = (loopPosition + count) % loopFrames;
    // The running frame index keeps the counter pattern continuous from one block to the next.
    frame += static_cast<std::int64_t>(count);
}

void CapsuleSignal::addTones(std::vector<float>& block, int frames)
{
    const auto width = static_cast<std::size_t>(portCount);
    for (auto& tone : tones) {
        for (int f = 0; f < frames; ++f) {
            const auto s = static_cast<float>(std::sin(tone.phase));
            const auto c = static_cast<float>(std::cos(tone.phase));
            float* out = &block[static_cast<std::size_t>(f) * width];
            for (std::size_t p = 0; p < width; ++p) out[p] += tone.sineWeight[p] * s + tone.cosineWeight[p] * c;
            // The phase carries over between blocks and is wrapped into [0, 2π), so it does not
            // grow and lose precision over long runs.
            tone.phase = std::fmod(tone.phase + tone.increment, 2.0 * std::numbers::pi);
        }
    }
}

}  // namespace tavrin::jacksim
