#include "dsp/PeriodReblock.h"

#include <cmath>

namespace tavrin {

namespace {
// The divisor of n nearest to `guess`, testing guess, guess, guess + 1, guess − 1, … (the
// upward candidate first); 0 when none is found before the downward candidate reaches 0.
int nearestDivisor(int n, int guess)
{
    for (int up = guess, down = guess; down > 0; ++up, --down) {
        if (n % up == 0) return up;
        if (n % down == 0) return down;
    }
    return 0;
}
}  // namespace

int PeriodReblock::blockLengthFor(int n, double fs, float period)
{
    if (fs == 0.0 || n == 0) return n;
    // Multiple: the multiple of n nearest the period, n itself below about 1.5 blocks.
    int q = static_cast<int>(std::trunc(static_cast<double>(n / 2) + static_cast<double>(period) * fs)) / n;
    if (q < 2) q = 1;
    const int multiple = q * n;
    // Fraction: the divisor of n nearest the whole ratio n / P (P: the period in samples).
    const auto periodSamples = static_cast<int>(std::trunc(static_cast<float>(std::trunc(fs)) * period));
    int divisor = 1;
    if (periodSamples > 0) {
        const int guess = (periodSamples / 2 + n) / periodSamples;
        const int found = guess > 0 ? nearestDivisor(n, guess) : 0;
        if (found >= 2) divisor = found;
    }
    return multiple / divisor;
}

bool PeriodReblock::applyRule()
{
    const auto& reference = static_cast<const AudioNode&>(*referencePort);
    return targetPort->setN(blockLengthFor(reference.n, reference.fs, period), this);
}

bool PeriodReblock::onSetN(AudioNodeBase* caller)
{
    if (caller != referencePort) return true;
    return applyRule();
}

bool PeriodReblock::onSetFs(AudioNodeBase* caller)
{
    const bool passed = Filter::onSetFs(caller);
    if (caller != referencePort) return passed;
    const bool applied = applyRule();
    return passed && applied;
}

}  // namespace tavrin
