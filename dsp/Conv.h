#pragma once
// FFT convolution with its impulse response in the time domain: the spectrum is computed from
// `ir` at every `prepare`, for the FFT length then in force. Threads: as ConvH.

#include "dsp/ConvH.h"

#include <vector>

namespace tavrin {

class Conv : public ConvH {
public:
    // `response` holds taps × d1 × d2 floats, tap-major: tap t of response (i, j) at
    // (t·d1 + i)·d2 + j. Only one response (d1 = d2 = 1) for every channel is in use.
    Conv(int upFactor, std::vector<float> response, std::size_t d1 = 1, std::size_t d2 = 1);

    // The energy centroid of the response in output samples, over the output rate (the taps
    // run at H·in.fs): (L − 1)/2 / out.fs for a symmetric response. Unknown while the rate is.
    [[nodiscard]] std::optional<double> getLatency() const override;
    // Refused (false) while the response has a zero extent; otherwise passes through.
    bool onSetNch(AudioNodeBase* caller) override;
    // [graph thread] ConvH's sizing, then the response's spectrum, installed under the mutex.
    void prepare(AudioNodeBase* caller) override;

    std::vector<float> irStorage;
    mtrixref<float, 3> ir{};  // {taps, d1, d2}
};

}  // namespace tavrin
