#pragma once
// One rational section H(z) = (b0 + b1·z⁻¹ + …) / (a0 + a1·z⁻¹ + …), coefficients in
// descending powers of z. Every section the system builds has a0 = 1.

#include <vector>

namespace tavrin {

struct Fraction {
    std::vector<double> denominator;  // a0, a1, a2, …
    std::vector<double> numerator;    // b0, b1, b2, …
};

}  // namespace tavrin
