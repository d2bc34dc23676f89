/*
 * Builds the de-emphasis as one FilterDesign. The high-pass stage is designed and normalised on
 * its own, then its poles, zeros and gain are merged in. The shelf is appended in the s-plane, and
 * the product is normalised at Nyquist.
 */
#include "dsp/Deemphasis.h"

namespace tavrin {

namespace {
constexpr double twoPi = 6.283185307179586;
// The left half-plane poles of the third-order Butterworth prototype (unit corner).
constexpr double butterworthRe = -0.5000000000000001;
constexpr double butterworthIm = 0.8660254037844386;
const FilterDesign::Root nyquist{-1.0, 0.0};

FilterDesign highPassStage(double omega)
{
    FilterDesign stage;
    stage.splane_append({{-omega, 0.0},
                         {omega * butterworthRe, omega * butterworthIm},
                         {omega * butterworthRe, -omega * butterworthIm}},
                        {});
    stage.zeros.assign(3, {1.0, 0.0});  // three s-plane zeros at s = 0
    stage.normaliseAt(nyquist);
    return stage;
}
}  // namespace

Deemphasis::Deemphasis(float highPassHz, float shelfHz, int, bool, float designRate, float)
{
    const double rate = designRate;
    if (highPassHz != 0.0f) {
        // The corner becomes radians per sample: 5 Hz at 48000 Hz gives about 6.5e-4.
        const FilterDesign stage = highPassStage(static_cast<double>(highPassHz) * twoPi / rate);
        poles.insert(poles.end(), stage.poles.begin(), stage.poles.end());
        zeros.insert(zeros.end(), stage.zeros.begin(), stage.zeros.end());
        gain *= stage.gain;
    }
    // A pole at s = 0 and a zero at s = −ω give the shelf (s + ω)/s.
    if (shelfHz != 0.0f) splane_append({{0.0, 0.0}}, {{-static_cast<double>(shelfHz) * twoPi / rate, 0.0}});
    normaliseAt(nyquist);
}

}  // namespace tavrin
