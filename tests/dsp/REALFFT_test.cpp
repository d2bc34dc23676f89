/*
 * Tests REALFFT<float>, which transforms row c of a real matrix of N samples into row c of a split
 * real/imaginary spectrum of N/2 + 1 bins, and back, for power-of-two N up to the length it was
 * built for. Results are compared with a double-precision DFT for each N from 2 upward, with time
 * rows and spectra placed off the alignment the object was planned on. Other tests fix the scaling
 * (a row of ones gives 2N at DC), the refusal to write anything for lengths, rows or sizes it
 * cannot serve, move assignment, and that transforms allocate nothing.
 */
#include "dsp/REALFFT.h"
#include "support/AllocationCounter.h"
#include "support/ReferenceDFT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

using tavrin::REALFFT;
using tavrin::test::referenceForward;
using tavrin::test::referenceInverse;

namespace {

// The largest length the parametrised tests plan for; they step N from 2 up to it by doubling.
constexpr std::size_t largest = 4096;

// A spectral frame of `rows` rows of N/2 + 1 bins: rows after the first start at odd offsets.
struct Frame {
    // One spare float in each array lets view shift by one float without running past the end.
    Frame(std::size_t rows, std::size_t n) : bins(n / 2 + 1), re(rows * bins + 1), im(rows * bins + 1) {}
    // `shift` moves the whole frame by one float, off any alignment the plans were made on.
    tavrin::cmtrixref<float, 2> view(std::size_t rows, std::size_t shift = 0)
    {
        return {re.data() + shift, im.data() + shift, {rows, bins}, {bins, 1}};
    }
    std::size_t bins;
    std::vector<float> re, im;
};

std::vector<float> randomSignal(std::size_t count, std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(count);
    for (auto& v : x) v = u(rng);
    return x;
}

// Relative RMS error computed in double: sqrt(Σ|y − ref|² / Σ|ref|²) over the reference's bins.
double relativeError(const std::vector<std::complex<double>>& reference, const float* re, const float* im)
{
    double error = 0.0, norm = 0.0;
    for (std::size_t k = 0; k < reference.size(); ++k) {
        error += std::norm(std::complex<double>(re[k], im[k]) - reference[k]);
        norm += std::norm(reference[k]);
    }
    return std::sqrt(error / norm);
}

struct Placement {
    const char* name;
    std::size_t inputShift;   // floats by which the time rows are moved off alignment
    std::size_t outputShift;  // floats by which the spectrum is moved
};

class RealFFTPlacement : public ::testing::TestWithParam<Placement> {};

// One object built for 4096 points and 3 rows transforms each N = 2, 4, … 4096 on each of the 3
// rows. Each spectrum must match referenceForward within a relative error of 1e-6 and have exactly
// zero imaginary DC and Nyquist bins.
TEST_P(RealFFTPlacement, ForwardMatchesADoublePrecisionDFTForEveryPowerOfTwoFromOneObject)
{
    const auto seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr std::size_t rows = 3;
    REALFFT<float> fft(largest, rows);
    for (std::size_t n = 2; n <= largest; n *= 2) {
        SCOPED_TRACE(::testing::Message() << "N = " << n);
        // rows·n + 1 floats, so the one-float input shift stays in bounds.
        std::vector<float> storage = randomSignal(rows * n + 1, rng);
        const tavrin::mtrixref<float, 2> x{storage.data() + GetParam().inputShift, {rows, n}};
        Frame frame(rows, n);
        const auto y = frame.view(rows, GetParam().outputShift);
        // fft takes the row as an int, hence the cast.
        for (int c = 0; c < static_cast<int>(rows); ++c) fft.fft(x, y, c);
        for (std::size_t c = 0; c < rows; ++c) {
            const std::vector<double> row(x.row(c), x.row(c) + n);
            EXPECT_LE(relativeError(referenceForward(row), y.realRow(c), y.imagRow(c)), 1e-6) << "row " << c;
            EXPECT_EQ(y.imagRow(c)[0], 0.0f);
            EXPECT_EQ(y.imagRow(c)[n / 2], 0.0f);
        }
    }
}

// Random spectra, with non-zero imaginary DC and Nyquist parts, are inverted row by row and
// compared with referenceInverse. The inverse may zero the imaginary DC of its input but must
// leave every other spectrum value as it was.
TEST_P(RealFFTPlacement, InverseMatchesTheReferenceAndKeepsItsInputButTheImaginaryDC)
{
    const auto seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr std::size_t rows = 3;
    REALFFT<float> fft(largest, rows);
    for (std::size_t n = 2; n <= largest; n *= 2) {
        SCOPED_TRACE(::testing::Message() << "N = " << n);
        Frame frame(rows, n);
        frame.re = randomSignal(frame.re.size(), rng);
        frame.im = randomSignal(frame.im.size(), rng);  // non-zero at DC and Nyquist: ignored
        const auto y = frame.view(rows, GetParam().outputShift);
        // Copy taken before the inverse, because ifft writes into the imaginary DC of the
        // spectrum.
        const Frame before = frame;
        std::vector<float> storage(rows * n + 1, 0.0f);
        const tavrin::mtrixref<float, 2> z{storage.data() + GetParam().inputShift, {rows, n}};
        for (int c = 0; c < static_cast<int>(rows); ++c) fft.ifft(y, z, c);

        for (std::size_t c = 0; c < rows; ++c) {
            std::vector<std::complex<double>> spectrum(n / 2 + 1);
            // Offset of row c's first bin in the flat arrays, counting the shift.
            const std::size_t at = GetParam().outputShift + c * frame.bins;
            for (std::size_t k = 0; k <= n / 2; ++k) spectrum[k] = {before.re[at + k], before.im[at + k]};
            const auto expected = referenceInverse(spectrum, n);
            double error = 0.0, norm = 0.0;
            for (std::size_t t = 0; t < n; ++t) {
                error += std::pow(z.row(c)[t] - expected[t], 2);
                norm += expected[t] * expected[t];
            }
            EXPECT_LE(std::sqrt(error / norm), 1e-6) << "row " << c;
            EXPECT_EQ(y.imagRow(c)[0], 0.0f);
        }
        // Everything else of the spectrum is untouched, the imaginary Nyquist parts included.
        for (std::size_t i = 0; i < frame.re.size(); ++i) {
            EXPECT_EQ(frame.re[i], before.re[i]) << i;
            // True only for the imaginary DC entry of one of the three rows, the one spectrum
            // value the inverse writes.
            const bool imaginaryDC = i >= GetParam().outputShift && (i - GetParam().outputShift) % frame.bins == 0 &&
                                     (i - GetParam().outputShift) / frame.bins < rows;
            if (!imaginaryDC) {
                EXPECT_EQ(frame.im[i], before.im[i]) << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Placements, RealFFTPlacement,
                         ::testing::Values(Placement{"aligned", 0, 0}, Placement{"timeRowsOffAlignment", 1, 0},
                                           Placement{"spectrumShifted", 0, 1}, Placement{"bothShifted", 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Forward then inverse on two rows must return 2N times the input, for example 16 × for N = 8, and
// the forward transform must leave its input unchanged.
TEST(RealFFT, ForwardThenInverseGivesTwiceNTimesTheSignal)
{
    const auto seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    REALFFT<float> fft(1024, 2);
    for (std::size_t n : {2u, 8u, 256u, 1024u}) {
        const std::vector<float> signal = randomSignal(2 * n, rng);
        std::vector<float> x = signal, back(2 * n);
        Frame frame(2, n);
        for (int c = 0; c < 2; ++c) {
            fft.fft({x.data(), {2, n}}, frame.view(2), c);
            fft.ifft(frame.view(2), {back.data(), {2, n}}, c);
        }
        EXPECT_EQ(x, signal) << "the forward transform keeps its input";
        double error = 0.0, norm = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double expected = 2.0 * static_cast<double>(n) * signal[i];
            error += std::pow(back[i] - expected, 2);
            norm += expected * expected;
        }
        EXPECT_LE(std::sqrt(error / norm), 1e-6) << "N = " << n;
    }
}

TEST(RealFFT, ConstantAndAlternatingRowsLandInTheDCAndNyquistBins)
{
    constexpr std::size_t n = 512;
    // With N = 512, a row of ones puts 2N = 1024 in the DC bin and an alternating ±1 row puts 1024
    // in the Nyquist bin; every other bin stays near zero.
    REALFFT<float> fft(1024, 2);  // a shorter length on a longer object
    std::vector<float> x(2 * n);
    for (std::size_t t = 0; t < n; ++t) {
        x[t] = 1.0f;
        x[n + t] = (t % 2 == 0) ? 1.0f : -1.0f;
    }
    Frame frame(2, n);
    const auto y = frame.view(2);
    fft.fft({x.data(), {2, n}}, y, 0);
    fft.fft({x.data(), {2, n}}, y, 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        EXPECT_NEAR(y.realRow(0)[k], k == 0 ? 2.0 * n : 0.0, 1e-3) << k;
        EXPECT_NEAR(y.realRow(1)[k], k == n / 2 ? 2.0 * n : 0.0, 1e-3) << k;
        EXPECT_NEAR(y.imagRow(0)[k], 0.0, 1e-3) << k;
        EXPECT_NEAR(y.imagRow(1)[k], 0.0, 1e-3) << k;
    }
}

TEST(RealFFT, AnEmptyObjectHasNoRows)
{
    // An object built for length 0 reports maxLength 0; move assignment then takes on the moved
    // object's length of 64 and its 2 rows.
    REALFFT<float> none(0, 4);
    EXPECT_EQ(none.maxLength(), 0u);
    REALFFT<float> moved(64, 2);
    none = std::move(moved);
    EXPECT_EQ(none.maxLength(), 64u);
    EXPECT_EQ(none.rows(), 2u);
}

TEST(RealFFT, RefusesLengthsAndRowsItHasNoPlanOrStagingForAndWritesNothing)
{
    // Built for 512 points and 2 rows. Each case must make both fft and ifft return false and
    // leave the spectrum (filled with 3) and the output (filled with 7) untouched. The cases are:
    // more than 512 points, 384, 1 or 0 points, row 2 of a 4-row view beyond the 2 staging rows,
    // row −1, row 1 of a one-row view, and 256 bins where 512 points need 257.
    REALFFT<float> fft(512, 2);
    std::vector<float> x(4 * 1024, 1.0f), z(4 * 1024, 7.0f);
    Frame frame(4, 1024);
    struct Case {
        const char* what;
        std::size_t rows, length, bins;
        int c;
    };
    const Case cases[] = {{"longer than planned", 2, 1024, 513, 0}, {"not a power of two", 2, 384, 193, 0},
                          {"one point", 2, 1, 1, 0},                {"no points", 2, 0, 1, 0},
                          {"row past the staging", 4, 512, 257, 2}, {"negative row", 2, 512, 257, -1},
                          {"row past the arrays", 1, 512, 257, 1},  {"spectrum too short", 2, 512, 256, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Refilled for each case, so each check sees only that case's writes.
        std::fill(frame.re.begin(), frame.re.end(), 3.0f);
        const tavrin::cmtrixref<float, 2> y{frame.re.data(), frame.im.data(), {c.rows, c.bins}, {c.bins, 1}};
        EXPECT_FALSE(fft.fft({x.data(), {c.rows, c.length}}, y, c.c));
        EXPECT_FALSE(fft.ifft(y, {z.data(), {c.rows, c.length}}, c.c));
        EXPECT_TRUE(std::all_of(frame.re.begin(), frame.re.end(), [](float v) { return v == 3.0f; }));
        EXPECT_TRUE(std::all_of(z.begin(), z.end(), [](float v) { return v == 7.0f; }));
    }
    // A valid call still succeeds after the refusals: N = 256 on row 1.
    EXPECT_TRUE(fft.fft({x.data(), {2, 256}}, frame.view(2), 1));
}

TEST(RealFFT, TransformsAllocateNothing)
{
    constexpr std::size_t n = 1024;
    REALFFT<float> fft(n, 2);
    std::vector<float> x(2 * n + 1, 0.5f), z(2 * n + 1);
    Frame frame(2, n);
    // Aligned and one-float-shifted buffers, forward and inverse, on both rows, must all run
    // without a heap allocation.
    EXPECT_NO_ALLOCATION({
        fft.fft({x.data() + 1, {2, n}}, frame.view(2, 1), 1);
        fft.ifft(frame.view(2, 1), {z.data() + 1, {2, n}}, 1);
        fft.fft({x.data(), {2, n}}, frame.view(2), 0);
        fft.ifft(frame.view(2), {z.data(), {2, n}}, 0);
    });
}

}  // namespace
