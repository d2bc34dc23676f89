#pragma once
// Helpers that turn lists of z-plane roots into real polynomial sections: pairing conjugate
// roots, expanding the pairs again, ordering by distance to the unit circle, and multiplying
// roots out into coefficients. A root counts as real only when its imaginary part is exactly 0.

#include <complex>
#include <vector>

namespace tavrin {

// True when `a` lies strictly nearer the unit circle than `b`: ||a| − 1| < ||b| − 1|.
// A strict weak ordering, used as a sort comparator.
[[nodiscard]] bool unitCircleDistance(std::complex<double> a, std::complex<double> b);

// One entry per conjugate pair (the member that comes first) plus every real root, in input
// order. A complex root without an unused partner later in the list is kept on its own.
[[nodiscard]] std::vector<std::complex<double>> cplxpair(std::vector<std::complex<double>> roots);

// The inverse expansion: a real root once, a complex one as (re, +|im|) then (re, −|im|).
[[nodiscard]] std::vector<std::complex<double>> doubleUp(std::vector<std::complex<double>> roots);

// Coefficients of Π(z − r) in descending powers of z (real parts); [1] for no roots.
[[nodiscard]] std::vector<double> poly(std::vector<std::complex<double>> roots);

}  // namespace tavrin
