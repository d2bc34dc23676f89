#pragma once
// The spherical-harmonic lookup grid of the parametric stage: real spherical harmonics (ACN
// order, SN3D, no Condon-Shortley phase) factored into a polar part tabulated over evenly
// spaced polar cosines (`elevation`) and an azimuthal part over evenly spaced azimuths
// (`azimuth`). The harmonic of channel a in the direction with polar cosine x and azimuth phi is
// elevation(x)[a] * azimuth(phi)[a]; the stage interpolates both tables linearly.
//
// elevation: 5 * order rows, row i at x = 2i / (rows - 1) - 1 (from -1 to +1).
// azimuth: round(5 * order * 3.14) rows, row j at phi = -pi + 2 pi j / (rows - 1), so the first and
// last rows both lie at +-pi.
// Built [graph thread] by prepare; read-only afterwards.

#include "dsp/mtrix.h"

namespace tavrin {

class Spherharm {
public:
    Spherharm() = default;
    // Tables for `order` (1..5); empty for order < 1.
    explicit Spherharm(int order);

    mtrix<float, 2> elevation;  // rows x (order + 1)^2
    mtrix<float, 2> azimuth;    // rows x (order + 1)^2
};

}  // namespace tavrin
