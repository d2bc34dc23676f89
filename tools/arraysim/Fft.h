#pragma once
// A plain radix-2 complex FFT in double precision: the simulator keeps to its own arithmetic
// rather than the product's transforms it is meant to check.

#include <complex>
#include <vector>

namespace arraysim {

// In place; size a power of two. Forward uses exp(-2 pi i k n / N); inverse exp(+...) / N.
void fft(std::vector<std::complex<double>>& data, bool inverse);

}  // namespace arraysim
