#pragma once
// An ideal ambisonic rendering: uncorrelated white-noise plane waves from known directions,
// encoded directly as S(t) * Y(u) (ACN, SN3D) with the simulator's spherical harmonics.

#include "Recording.h"
#include "SphericalHarmonics.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

namespace tavrin::test {

// frames x (order + 1)^2 interleaved samples; prints its seed.
inline std::vector<float> encodedScene(const std::vector<arraysim::Source>& sources, std::size_t frames,
                                       std::uint32_t seed, int order = 5)
{
    std::cout << "noise seed " << seed << '\n';
    const auto channels = static_cast<std::size_t>((order + 1) * (order + 1));
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    std::vector<float> out(frames * channels, 0.0f);
    for (const auto& source : sources) {
        const auto y = arraysim::sn3d(order, arraysim::directionOf(source.azimuthDeg, source.elevationDeg));
        const double rms = std::pow(10.0, source.levelDbfs / 20.0);
        for (std::size_t t = 0; t < frames; ++t) {
            const double s = rms * normal(random);
            for (std::size_t c = 0; c < channels; ++c) out[t * channels + c] += static_cast<float>(s * y[c]);
        }
    }
    return out;
}

}  // namespace tavrin::test
