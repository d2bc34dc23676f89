#pragma once
// The de-emphasis response of the ambisonic chains: a third-order Butterworth high-pass at
// `highPassHz` (three zeros at z = 1) times a shelf (s + 2π·shelfHz)/s that rises by 6 dB per
// octave below `shelfHz`, both mapped to z by e^(sT), normalised to unity gain at Nyquist.
// A corner of 0 leaves its stage out; without the high-pass the response is infinite at 0 Hz
// (the array processor only evaluates it above 0 Hz).

#include "dsp/FilterDesign.h"

namespace tavrin {

struct Deemphasis : FilterDesign {
    // The int, the bool and the last float are reserved: they leave the design unchanged.
    // `designRate` must be non-zero.
    Deemphasis(float highPassHz, float shelfHz, int, bool, float designRate, float);
};

}  // namespace tavrin
