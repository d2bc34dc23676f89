#pragma once
// A push-mode Reblock that chooses its output block length: near `period` seconds and always
// a whole multiple or a whole fraction of the input block length. For an input block shorter
// than the period the output block is the multiple nearest the period; for a longer one, the
// fraction n/d (d a divisor of n) nearest the period. The rule runs whenever the reference
// port's block length or rate is announced. Threads: as Reblock; the rule runs on the graph
// thread with the parameter floods.

#include "dsp/Reblock.h"

namespace tavrin {

class PeriodReblock : public Reblock {
public:
    explicit PeriodReblock(float period) : Reblock(false, 0), period(period), targetPort(&out), referencePort(&in) {}

    bool onSetN(AudioNodeBase* caller) override;
    bool onSetFs(AudioNodeBase* caller) override;

    // The output block length for input blocks of n frames at fs (the rule above).
    [[nodiscard]] static int blockLengthFor(int n, double fs, float period);

    float period;                   // seconds (0.004 in every chain)
    AudioNodeBase* targetPort;      // the port whose block length is set: `out`
    AudioNodeBase* referencePort;   // the port followed: `in`

private:
    bool applyRule();
};

}  // namespace tavrin
