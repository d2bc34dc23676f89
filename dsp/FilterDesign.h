#pragma once
// A recursive filter described by its z-plane roots: H(z) = gain · Π(z − zero) / Π(z − pole).
// Plain double-precision value type; nothing is shared or kept between calls. The lists may
// differ in length and hold coincident roots: nothing is cancelled or sorted here.

#include <complex>
#include <vector>

namespace tavrin {

struct FilterDesign {
    using Root = std::complex<double>;

    // Appends exp(z) of every `zeros` element to `zeros`, then exp(p) of every `poles` element
    // to `poles`, in argument order. The arguments are s-plane roots times the sampling
    // interval (radians per sample), so exp maps them to z = e^(sT).
    void splane_append(std::vector<Root> poles, std::vector<Root> zeros);

    // H(z) in double precision, at any point of the complex plane.
    [[nodiscard]] Root response(Root z) const;

    // Scales `gain` so that |H(z)| = 1 at the given point.
    void normaliseAt(Root z);

    std::vector<Root> poles;
    std::vector<Root> zeros;
    double gain = 1.0;
};

// e^z; a real argument (imaginary part exactly 0) maps to (e^re, 0) with the zero's sign kept.
[[nodiscard]] std::complex<double> splaneToZ(std::complex<double> s);

}  // namespace tavrin
