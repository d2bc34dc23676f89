#pragma once
// Resampler for inputs below 88.2 kHz: a 2× interpolating FIR (64-tap windowed sinc) ahead of
// the six-tap Resample_4, so that the polynomial kernel works on a signal sampled at twice the
// input rate. A container: its latency is the sum along in → interp → resample4 → out.
// Threads: as its members.

#include "dsp/Interp.h"
#include "dsp/Resample_4.h"
#include "graph/ContainerFilter.h"

#include <vector>

namespace tavrin {

class Resample : public ContainerFilter {
public:
    Resample();
    ~Resample() override;

    // The 64 taps of the 2× interpolation kernel: a sinc with zeros every 2 samples under a
    // raised-cosine window of period 66 samples, computed in single precision and normalised
    // to a sum of 1.
    [[nodiscard]] static std::vector<float> interpolationKernel();

    Interp interp{2, interpolationKernel()};
    Resample_4 resample4;
};

}  // namespace tavrin
