/*
 * Checks filter design for de-emphasis: root and gain placement against a matched-z prototype
 * written out by hand, stages left out when their corner is zero, and the factoring into the
 * chains' two sections against precomputed coefficients. It also checks that factoring keeps every
 * root of unbalanced designs, and covers the root-list helpers cplxpair, doubleUp, poly and
 * unitCircleDistance and the mapping done by splane_append.
 */
#include "dsp/Deemphasis.h"
#include "dsp/RootLists.h"
#include "dsp/SectionFactoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace {

using tavrin::Deemphasis;
using Root = std::complex<double>;
using Roots = std::vector<Root>;

void expectRootNear(Root actual, Root expected, double tolerance)
{
    EXPECT_NEAR(actual.real(), expected.real(), tolerance);
    EXPECT_NEAR(actual.imag(), expected.imag(), tolerance);
}

// The matched-z de-emphasis written out from its s-plane prototype: Butterworth poles at
// 5 Hz, three zeros at DC, the shelf pole at DC and zero at 1 kHz.
struct AnalyticDeemphasis {
    explicit AnalyticDeemphasis(double fs)
    {
        // Angular corner per sample: at 48000 Hz, w = 2π·5/48000 ≈ 6.545e-4.
        const double w = 2.0 * std::numbers::pi * 5.0 / fs;
        // The third-order Butterworth poles are -1 and the pair at e^(±j·120°), scaled by w and
        // mapped through exp.
        const Root half{-0.5, std::sqrt(3.0) / 2.0};
        poles = {std::exp(Root{-w, 0.0}), std::exp(w * half), std::exp(w * std::conj(half)), 1.0};
        // The shelf zero sits at exp(-2π·1000/fs), about 0.8773 at 48000 Hz.
        zeros = {1.0, 1.0, 1.0, std::exp(-2.0 * std::numbers::pi * 1000.0 / fs)};
        // Normalises the magnitude at z = -1 (Nyquist) to 1.
        gain = 1.0 / std::abs(unscaled(-1.0));
    }
    // Includes the pole and zero at z = 1, so it is only usable away from DC, here at z = -1.
    [[nodiscard]] Root unscaled(Root z) const
    {
        Root h = 1.0;
        for (auto q : zeros) h *= z - q;
        for (auto p : poles) h /= z - p;
        return h;
    }
    // Net of the cancelled pole and zero at z = 1, so it is finite at DC.
    [[nodiscard]] Root response(Root z) const
    {
        // Two (z - 1) factors are left from three DC zeros once the shelf pole at 1 cancels one.
        return gain * (z - 1.0) * (z - 1.0) * (z - zeros[3]) / ((z - poles[0]) * (z - poles[1]) * (z - poles[2]));
    }
    Roots poles, zeros;
    double gain;
};

TEST(DeemphasisDesign, MatchesTheAnalyticRootsAndGainAt44100And48000Hz)
{
    for (double fs : {44100.0, 48000.0}) {
        SCOPED_TRACE(fs);
        const Deemphasis design(5.0f, 1000.0f, 3, false, static_cast<float>(fs), 0.0f);
        const AnalyticDeemphasis expected(fs);
        // Four poles (three Butterworth and the shelf) and four zeros (three at DC and the shelf),
        // in the same order as the analytic lists.
        ASSERT_EQ(design.poles.size(), 4u);
        ASSERT_EQ(design.zeros.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            expectRootNear(design.poles[i], expected.poles[i], 1e-12);
            expectRootNear(design.zeros[i], expected.zeros[i], 1e-12);
        }
        EXPECT_EQ(design.poles[3], Root(1.0, 0.0)) << "the shelf's integrator sits exactly at z = 1";
        EXPECT_NEAR(design.gain, expected.gain, 1e-9 * expected.gain);
        // Matches the gain normalisation: unity at Nyquist.
        EXPECT_NEAR(std::abs(design.response(-1.0)), 1.0, 1e-12);
    }
}

TEST(DeemphasisDesign, LeavesOutAStageWhoseCornerIsZero)
{
    const Deemphasis none(0.0f, 0.0f, 3, false, 48000.0f, 0.0f);
    EXPECT_TRUE(none.poles.empty());
    EXPECT_TRUE(none.zeros.empty());
    // With both corners zero, nothing is added and the gain stays 1.
    EXPECT_EQ(none.gain, 1.0);

    const Deemphasis shelfOnly(0.0f, 1000.0f, 3, false, 39191.863f, 0.0f);
    ASSERT_EQ(shelfOnly.poles.size(), 1u);
    ASSERT_EQ(shelfOnly.zeros.size(), 1u);
    EXPECT_EQ(shelfOnly.poles[0], Root(1.0, 0.0));
    // Computed from the float sample rate widened to double, matching what the design was given.
    const double q = std::exp(-2.0 * std::numbers::pi * 1000.0 / static_cast<double>(39191.863f));
    expectRootNear(shelfOnly.zeros[0], q, 1e-12);
    // (s + 2π·1 kHz)/s: unity far above the corner, +6 dB per octave below it.
    EXPECT_NEAR(std::abs(shelfOnly.response(-1.0)), 1.0, 1e-12);
    const double low = std::abs(shelfOnly.response(std::polar(1.0, 2.0 * std::numbers::pi * 50.0 / 39191.863)));
    const double lower = std::abs(shelfOnly.response(std::polar(1.0, 2.0 * std::numbers::pi * 25.0 / 39191.863)));
    // 25 Hz is one octave below 50 Hz, so the magnitude ratio should be 2, about 6.02 dB, within
    // 0.01 dB.
    EXPECT_NEAR(20.0 * std::log10(lower / low), 20.0 * std::log10(2.0), 0.01);
}

TEST(DeemphasisDesign, FactorsIntoTheTwoSectionsOfTheChainsAt48000And44100Hz)
{
    struct Case {
        float fs;
        std::vector<double> den0, num0, den1, num1;
    };
    // Section 0 holds the real pole exp(-w) ≈ 0.999346 at 48000 Hz and one DC zero. Section 1
    // holds the Butterworth pair, whose product is |e^(w·half)|² = exp(-w), and the zeros 1 and
    // 0.8773 scaled by the gain ≈ 1.0646, giving 1.0646, -1.0646·1.8773 ≈ -1.9987 and
    // 1.0646·0.8773 ≈ 0.934. The shelf pole at 1 and a third DC zero do not appear.
    const Case cases[] = {
        {48000.0f, {1, -0.999345715668, 0}, {1, -1, 0}, {1, -1.99934528744, 0.999345715668},
         {1.06465950525, -1.99869143134, 0.934031926083}},
        {44100.0f, {1, -0.999287874395, 0}, {1, -1, 0}, {1, -1.99928736709, 0.999287874395},
         {1.07035489537, -1.99857574879, 0.928220853422}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs);
        const auto sections = tavrin::factorIntoSections(Deemphasis(5.0f, 1000.0f, 3, false, c.fs, 0.0f));
        ASSERT_EQ(sections.size(), 2u);
        const std::vector<double>* expected[] = {&c.den0, &c.num0, &c.den1, &c.num1};
        const std::vector<double>* actual[] = {&sections[0].denominator, &sections[0].numerator,
                                               &sections[1].denominator, &sections[1].numerator};
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(actual[k]->size(), 3u);
            for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*actual[k])[i], (*expected[k])[i], 1e-9) << k << "," << i;
        }
    }
}

// Each section is evaluated as a ratio of polynomials in z^-1 and the ratios are multiplied, so no
// root may be dropped, whatever the pole and zero counts.
TEST(SectionFactoring, KeepsEveryRootOfAnUnevenDesign)
{
    tavrin::FilterDesign poleHeavy;  // three poles, one zero: one section would lose a pole
    poleHeavy.poles = {0.5, {0.6, 0.6}, {0.6, -0.6}};
    poleHeavy.zeros = {-0.2};
    poleHeavy.gain = 2.0;
    tavrin::FilterDesign zeroHeavy;  // no poles, two zeros
    zeroHeavy.zeros = {0.5, -0.5};
    for (const auto* design : {&poleHeavy, &zeroHeavy}) {
        const auto sections = tavrin::factorIntoSections(*design);
        for (double w : {0.1, 1.0, 2.5}) {
            const Root z = std::polar(1.0, w);
            Root h = 1.0;
            for (const auto& s : sections) {
                Root num = 0.0, den = 0.0;
                for (std::size_t i = 0; i < 3; ++i) {
                    num += s.numerator[i] * std::pow(z, -static_cast<double>(i));
                    den += s.denominator[i] * std::pow(z, -static_cast<double>(i));
                }
                h *= num / den;
            }
            // Equal root counts apart, the section product is H(z)·z^(zeros − poles).
            const Root expected = design->response(z) * std::pow(z, static_cast<double>(design->poles.size()) -
                                                                         static_cast<double>(design->zeros.size()));
            // Checked at three frequencies on the unit circle.
            EXPECT_NEAR(std::abs(h - expected), 0.0, 1e-12) << w;
        }
    }
}

TEST(RootLists, PairConjugatesExpandPairsAndMultiplyOut)
{
    const Root a{0.3, 0.4};
    const Root r{0.7, 0.0};
    // One entry per conjugate pair plus each real root, so three roots give two entries.
    const auto paired = tavrin::cplxpair({a, std::conj(a), r});
    ASSERT_EQ(paired.size(), 2u);
    EXPECT_EQ(paired[0], a);
    EXPECT_EQ(paired[1], r);
    // The conjugate coming first keeps its own sign; the nearest conjugate is the partner.
    const Root b{0.31, 0.4};
    const auto nearest = tavrin::cplxpair({std::conj(a), b, a});
    ASSERT_EQ(nearest.size(), 2u);
    EXPECT_EQ(nearest[0], std::conj(a));
    EXPECT_EQ(nearest[1], b) << "a is conj(a)'s partner, b is left unpaired and kept";

    // Each complex root expands into the member with positive imaginary part, then its conjugate,
    // whatever sign it had; real roots pass through once.
    const auto doubled = tavrin::doubleUp({std::conj(a), r});
    ASSERT_EQ(doubled.size(), 3u);
    EXPECT_EQ(doubled[0], Root(0.3, 0.4));
    EXPECT_EQ(doubled[1], Root(0.3, -0.4));
    EXPECT_EQ(doubled[2], r);

    // The empty product is the polynomial 1; (z - 1)² gives 1, -2, 1.
    EXPECT_EQ(tavrin::poly({}), std::vector<double>{1.0});
    EXPECT_EQ(tavrin::poly({1.0, 1.0}), (std::vector<double>{1.0, -2.0, 1.0}));
    const auto quadratic = tavrin::poly({a, std::conj(a)});
    ASSERT_EQ(quadratic.size(), 3u);
    // For a and its conjugate: -(a + conj(a)) = -0.6 and |a|² = 0.09 + 0.16 = 0.25.
    EXPECT_DOUBLE_EQ(quadratic[1], -0.6);
    EXPECT_DOUBLE_EQ(quadratic[2], 0.25);

    // True when the first root lies nearer the unit circle: 1.05 is 0.05 away and 0.9 is 0.1 away.
    EXPECT_TRUE(tavrin::unitCircleDistance(1.05, 0.9));
    EXPECT_FALSE(tavrin::unitCircleDistance(0.9, 1.05));
    EXPECT_FALSE(tavrin::unitCircleDistance(std::polar(0.9, 1.0), 0.9)) << "equal distance is not less";
}

TEST(FilterDesign, SplaneAppendMapsZerosThenPolesThroughTheExponential)
{
    tavrin::FilterDesign design;
    // The first list becomes poles and the second zeros; each root s is mapped to exp(s).
    design.splane_append({{-0.1, 0.5}, {0.0, -0.0}}, {{-0.2, 0.0}});
    ASSERT_EQ(design.zeros.size(), 1u);
    ASSERT_EQ(design.poles.size(), 2u);
    expectRootNear(design.zeros[0], std::exp(-0.2), 1e-15);
    expectRootNear(design.poles[0], std::exp(Root{-0.1, 0.5}), 1e-15);
    // exp(0 - 0i) has real part exactly 1.
    EXPECT_EQ(design.poles[1].real(), 1.0);
    EXPECT_TRUE(std::signbit(design.poles[1].imag())) << "a real root keeps the sign of its zero";
}

}  // namespace
