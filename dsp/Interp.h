#pragma once
// The interpolation stage of the resampler: a Conv under its own name (2× up-sampling with the
// 64-tap windowed-sinc kernel in the system's one instance).

#include "dsp/Conv.h"

namespace tavrin {

class Interp : public Conv {
public:
    using Conv::Conv;
};

}  // namespace tavrin
