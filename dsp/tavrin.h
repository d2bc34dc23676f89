#pragma once
// Matrix constants shared by the processing blocks.

#include "dsp/mtrix.h"

namespace tavrin {

// The 4 x 4 identity: the segment matrix of first-order input in direction estimation.
extern const mtrix<float, 2> unit4x4;

}  // namespace tavrin
