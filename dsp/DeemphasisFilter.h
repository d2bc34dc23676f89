#pragma once
// The chains' de-emphasis: at every `prepare` designs `Deemphasis` for its two corners at the
// current input rate, factors it into first- and second-order sections and installs them as
// the single cascade of a RationalFilter. Every `prepare` restarts from silence.
// Threads: as RationalFilter.

#include "dsp/RationalFilter.h"

namespace tavrin {

class DeemphasisFilter : public RationalFilter {
public:
    DeemphasisFilter(float highPassHz, float shelfHz) : highPassHz(highPassHz), shelfHz(shelfHz) {}

    // [graph thread] Redesigns for `in.fs`; with no rate known (0 or not finite) installs a
    // cascade without sections, which passes the input through.
    void prepare(AudioNodeBase* caller) override;

    float highPassHz;  // high-pass corner (5 Hz in every chain)
    float shelfHz;     // shelf corner (1000 Hz in every chain)
};

}  // namespace tavrin
