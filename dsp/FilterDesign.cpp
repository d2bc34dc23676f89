/*
 * Converts s-plane roots to z-plane ones with exp before appending them; normaliseAt then divides
 * gain by |H(z)| at one point, so a response of magnitude 4 there quarters the gain.
 */
#include "dsp/FilterDesign.h"

#include <cmath>

namespace tavrin {

std::complex<double> splaneToZ(std::complex<double> s)
{
    // Real roots skip cos and sin, giving e^re exactly and keeping the imaginary zero as passed.
    if (s.imag() == 0.0) return {std::exp(s.real()), s.imag()};
    const double magnitude = std::exp(s.real());
    return {magnitude * std::cos(s.imag()), magnitude * std::sin(s.imag())};
}

void FilterDesign::splane_append(std::vector<Root> newPoles, std::vector<Root> newZeros)
{
    for (const Root& s : newZeros) zeros.push_back(splaneToZ(s));
    for (const Root& s : newPoles) poles.push_back(splaneToZ(s));
}

FilterDesign::Root FilterDesign::response(Root z) const
{
    Root numerator{1.0, 0.0};
    Root denominator{1.0, 0.0};
    for (const Root& zero : zeros) numerator *= z - zero;
    for (const Root& pole : poles) denominator *= z - pole;
    return gain * numerator / denominator;
}

void FilterDesign::normaliseAt(Root z)
{
    const Root r = response(z);
    gain /= std::hypot(r.real(), r.imag());
}

}  // namespace tavrin
