#pragma once
// Factors a filter design into a cascade of first- and second-order real sections: coincident
// poles and zeros cancel, conjugate pairs are kept together, each pole pair gets the nearest
// free zero pair, and the pole pair nearest the unit circle runs last, carrying the gain.

#include "dsp/FilterDesign.h"
#include "dsp/Fraction.h"

#include <vector>

namespace tavrin {

// Sections in running order, each with three-coefficient numerator and denominator (a first-
// order section ends in 0). Pole pairs left without zeros become all-pole sections, zero pairs
// left without poles all-zero sections, so no root of an uneven design is lost.
[[nodiscard]] std::vector<Fraction> factorIntoSections(const FilterDesign& design);

}  // namespace tavrin
