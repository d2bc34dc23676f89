#include "dsp/Resample.h"

#include "graph/connect.h"

#include <cmath>

namespace tavrin {

std::vector<float> Resample::interpolationKernel()
{
    std::vector<float> h(64);
    float sum = 0.0f;
    for (int i = 0; i < 64; ++i) {
        const float x = static_cast<float>(i) - 31.5f;
        const float arg = 1.5707964f * x;  // never 0 for a half-integer x
        h[static_cast<std::size_t>(i)] = std::sin(arg) / arg * (0.5f + 0.5f * std::cos(0.09519978f * x));
        sum += h[static_cast<std::size_t>(i)];
    }
    const float scale = 1.0f / sum;
    for (float& tap : h) tap *= scale;
    return h;
}

Resample::Resample()
{
    connect(in, interp);
    connect(interp, resample4);
    connect(resample4, out);
}

// The members go first (their links to the ports are cut), then the container base.
Resample::~Resample() = default;

}  // namespace tavrin
