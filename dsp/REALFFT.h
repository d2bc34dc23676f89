#pragma once
// Real FFT of single rows (channels), forward and inverse, for every power-of-two length up to
// the one given at construction. Scaling, the convention of every spectral frame:
//   forward  Y[k] = 2 · Σ_t x[t]·e^(−2πi·k·t/N), k = 0 … N/2, Im Y[0] = Im Y[N/2] = 0 exactly;
//   inverse  z[t] = N · inverse DFT of the Hermitian extension of Y (Im Y[0], Im Y[N/2] ignored),
// so forward then inverse gives 2·N·x.
//
// Threads: transforms of different rows may run at the same time on different threads; each
// touches only its own staging row and its own input and output rows. Construction, move and
// destruction [message, host or metadata thread] take FFTW's planner lock (FFTPlanCache) and
// may plan; the transforms [audio thread, any pool thread] allocate nothing and take no lock,
// and pick up plans upgraded in the background from their next call on.

#include "dsp/AlignedAllocator.h"
#include "dsp/FFTPlanCache.h"
#include "graph/mtrixref.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace tavrin {

template <typename T>
class REALFFT;

template <>
class REALFFT<float> {
public:
    // An object with no plans and no rows (n = 0).
    REALFFT() = default;
    // n: the largest transform length (lengths 2 … 2^⌊log2 n⌋ are planned); count: the number
    // of rows; use: how the transforms of length 2^⌊log2 n⌋ run (FFTPlanCache: steady ones get
    // measured plans, at once or later); shorter lengths always count as occasional. Allocates
    // every staging row; throws std::bad_alloc when that or planning fails.
    REALFFT(std::size_t n, std::size_t count, FFTUse use = FFTUse::steady);

    REALFFT(REALFFT&&) noexcept = default;
    REALFFT& operator=(REALFFT&&) noexcept = default;
    REALFFT(const REALFFT&) = delete;
    REALFFT& operator=(const REALFFT&) = delete;
    ~REALFFT() = default;

    // [any thread, one per row] Forward transform of row c of x (rows × N, N = x.dim[1], a power
    // of two 2 ≤ N ≤ maxLength()) into bins 0 … N/2 of row c of y (bin stride 1, at least
    // N/2 + 1 bins). Reads only row c of x, writes only row c of y. Refuses (false, nothing
    // written) a length it has no plan for, a row it has no staging for, or arrays without
    // row c or without N/2 + 1 bins.
    bool fft(mtrixref<float, 2> x, cmtrixref<float, 2> y, int c) noexcept;

    // [any thread, one per row] Inverse transform of bins 0 … N/2 of row c of y into row c of z
    // (rows × N, N = z.dim[1]). The spectrum row is left intact except its imaginary DC part,
    // which is set to 0; the imaginary part of bin N/2 is ignored and kept. Refuses what fft
    // refuses (false, nothing touched).
    bool ifft(cmtrixref<float, 2> y, mtrixref<float, 2> z, int c) noexcept;

    [[nodiscard]] std::size_t maxLength() const noexcept { return longest; }
    [[nodiscard]] std::size_t rows() const noexcept { return rowCount; }

private:
    struct Staging {
        float* time;              // maxLength floats
        fftwf_complex* spectrum;  // maxLength/2 + 1 interleaved bins
    };
    [[nodiscard]] Staging staging(int c) noexcept;
    // The plans for `length`, or null when it is not a planned power of two (2 … maxLength()).
    [[nodiscard]] const RealFFTPlan* planFor(std::size_t length) const noexcept;
    // Whether row c of a rows × N time array and of a split spectrum fit a transform of N.
    [[nodiscard]] bool rowsFit(std::size_t timeRows, const cmtrixref<float, 2>& y, std::size_t length, int c) const noexcept;

    std::size_t longest = 0;
    std::size_t rowCount = 0;
    std::size_t rowFloats = 0;  // staging floats per row, a multiple of one cache line
    // plans[i] serves length 2^(i+1); read-only after construction.
    std::vector<std::shared_ptr<const RealFFTPlan>> plans;
    // Per-row staging, aligned for FFTW's SIMD code and to cache lines so that rows on
    // different threads share none.
    std::vector<float, AlignedAllocator<float, 64>> stagingStorage;
};

}  // namespace tavrin
