#pragma once
// The six-tap polynomial interpolation kernel shared by the resampler (along time) and the
// array processor (along frequency). Tap j weighs sample k + j when interpolating at the
// point x ∈ [−0.5, 0.5) measured from the midpoint between taps 2 and 3: x = −0.5 lands on
// tap 2 (weight 1, the others 0 to about 1e-6), x = 0 is halfway between taps 2 and 3.
// Each weight is a degree-5 polynomial in x with single-precision coefficients; the kernel is
// symmetric, w_{5−j}(x) = w_j(−x), and its weights sum to 1 only within 4e-4.

#include <array>

namespace tavrin {

inline constexpr int sixTapCount = 6;

// c[j][i]: coefficient of x^i in the weight of tap j.
inline constexpr float sixTapCoefficients[sixTapCount][6] = {
    {0.0178436991f, -0.00669942005f, -0.0804144964f, 0.0301360991f, 0.0361588001f, -0.0133538004f},
    {-0.113150999f, 0.0738406032f, 0.477898985f, -0.311221004f, -0.101181f, 0.0634336025f},
    {0.595472991f, -1.18823004f, -0.398250997f, 0.783921003f, 0.0654440969f, -0.124036998f},
    {0.595472991f, 1.18823004f, -0.398250997f, -0.783921003f, 0.0654440969f, 0.124036998f},
    {-0.113150999f, -0.0738406032f, 0.477898985f, 0.311221004f, -0.101181f, -0.0634336025f},
    {0.0178436991f, 0.00669942005f, -0.0804144964f, -0.0301360991f, 0.0361588001f, 0.0133538004f},
};

// The six weights at x, in single precision (powers of x by repeated multiplication).
[[nodiscard]] inline std::array<float, sixTapCount> sixTapWeights(float x) noexcept
{
    std::array<float, 6> power{};
    power[0] = 1.0f;
    for (int i = 1; i < 6; ++i) power[i] = power[i - 1] * x;
    std::array<float, sixTapCount> w{};
    for (int j = 0; j < sixTapCount; ++j) {
        float sum = 0.0f;
        for (int i = 0; i < 6; ++i) sum += sixTapCoefficients[j][i] * power[i];
        w[j] = sum;
    }
    return w;
}

}  // namespace tavrin
