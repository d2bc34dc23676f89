#pragma once
// A plane wave from one direction on the simulated as-built array, as one period of a periodic
// stream of 84 capsule signals, and its ideal ambisonic encoding Y(u)·s(t).

#include "ArrayGeometry.h"
#include "Signals.h"
#include "SphericalHarmonics.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tavrin::test {

struct PlaneWaveRig {
    // `frequencies` in Hz (each moved to the nearest bin of the period), one sine each of
    // amplitude `amplitude`, phases spread.
    PlaneWaveRig(double fs, int order, std::vector<double> frequencies, double amplitude = 0.05,
                 std::size_t period = 1 << 15)
        : fs(fs), period(period), direction{0.3, -0.5, 0.8}
    {
        const double norm = std::sqrt(0.09 + 0.25 + 0.64);
        for (double& v : direction) v /= norm;
        pressure.assign(period, 0.0);
        for (std::size_t i = 0; i < frequencies.size(); ++i) {
            const double bin = std::round(frequencies[i] * static_cast<double>(period) / fs);
            const double phase = 1.3 * static_cast<double>(i);
            for (std::size_t t = 0; t < period; ++t)
                pressure[t] += amplitude *
                               std::sin(2.0 * std::numbers::pi * bin * static_cast<double>(t) / static_cast<double>(period) + phase);
        }
        capsules = arraysim::planeWaveSignals(arraysim::ArrayGeometry::asBuilt(), {{direction, pressure}}, fs, 25.0);
        harmonics = arraysim::sn3d(order, direction);
    }

    // Capsule c at stream frame f (the period repeats).
    [[nodiscard]] float capsule(std::int64_t frame, int c) const
    {
        return capsules[static_cast<std::size_t>(frame % static_cast<std::int64_t>(period)) * 84 + static_cast<std::size_t>(c)];
    }
    // The ideal ambisonic channel m at stream frame f.
    [[nodiscard]] double ideal(std::int64_t frame, std::size_t m) const
    {
        const auto p = static_cast<std::int64_t>(period);
        return harmonics[m] * pressure[static_cast<std::size_t>(((frame % p) + p) % p)];
    }
    // `frames` frames of the capsule stream from `start`, interleaved.
    [[nodiscard]] std::vector<float> block(std::int64_t start, int frames) const
    {
        std::vector<float> out(static_cast<std::size_t>(frames) * 84);
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < 84; ++c) out[static_cast<std::size_t>(f * 84 + c)] = capsule(start + f, c);
        return out;
    }

    double fs;
    std::size_t period;
    arraysim::Vec3 direction;
    std::vector<double> pressure;
    std::vector<float> capsules;
    std::vector<double> harmonics;
};

}  // namespace tavrin::test
