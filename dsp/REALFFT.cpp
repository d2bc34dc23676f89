/*
 * Plans a real FFT for every power-of-two length up to the largest one given, and runs forward and
 * inverse transforms of single rows through per-row staging. The staging row of channel c holds a
 * time area and an interleaved spectrum, each starting on a 64-byte line. Misaligned caller arrays
 * are copied through this staging, and rows transformed at the same time share no cache line.
 */
#include "dsp/REALFFT.h"

#include <algorithm>
#include <bit>

namespace tavrin {

namespace {

constexpr std::size_t floatsPerLine = 64 / sizeof(float);

// For example, 1025 floats round up to 1040.
std::size_t roundUpToLine(std::size_t floats) { return (floats + floatsPerLine - 1) / floatsPerLine * floatsPerLine; }

bool alignedForPlans(const float* p) noexcept { return fftwf_alignment_of(const_cast<float*>(p)) == 0; }

}  // namespace

REALFFT<float>::REALFFT(std::size_t n, std::size_t count, FFTUse use) : rowCount(count)
{
    // Below 2 nothing is planned, so planFor refuses every length and every transform returns
    // false.
    if (n < 2) return;
    // For example, n = 1000 plans lengths 2 … 512, which is nine plans, and only the last one gets
    // the requested use.
    longest = std::bit_floor(n);
    for (std::size_t length = 2; length <= longest; length *= 2)
        plans.push_back(FFTPlanCache::get(static_cast<int>(length), length == longest ? use : FFTUse::occasional));
    // For longest = 1024, each row takes 1024 + roundUp(1026) = 2064 floats.
    rowFloats = roundUpToLine(longest) + roundUpToLine(2 * (longest / 2 + 1));
    stagingStorage.assign(rowFloats * count, 0.0f);
}

REALFFT<float>::Staging REALFFT<float>::staging(int c) noexcept
{
    float* row = stagingStorage.data() + static_cast<std::size_t>(c) * rowFloats;
    return {row, reinterpret_cast<fftwf_complex*>(row + roundUpToLine(longest))};
}

const RealFFTPlan* REALFFT<float>::planFor(std::size_t length) const noexcept
{
    if (length < 2 || length > longest || !std::has_single_bit(length)) return nullptr;
    // Length 8 has three trailing zeros, so it maps to plans[2].
    return plans[static_cast<std::size_t>(std::countr_zero(length)) - 1].get();
}

bool REALFFT<float>::rowsFit(std::size_t timeRows, const cmtrixref<float, 2>& y, std::size_t length, int c) const noexcept
{
    // A negative c is refused before the cast, where it would otherwise wrap to a huge row index.
    if (c < 0) return false;
    const auto row = static_cast<std::size_t>(c);
    return row < rowCount && row < timeRows && row < y.dim[0] && y.dim[1] >= length / 2 + 1 && y.stride[1] == 1;
}

bool REALFFT<float>::fft(mtrixref<float, 2> x, cmtrixref<float, 2> y, int c) noexcept
{
    const std::size_t length = x.dim[1];
    const RealFFTPlan* plan = planFor(length);
    if (plan == nullptr || !rowsFit(x.dim[0], y, length, c)) return false;
    const std::size_t half = length / 2;
    const Staging stage = staging(c);
    float* input = x.data + static_cast<std::size_t>(c) * length;
    // A plan may only run on arrays aligned like the ones it was planned on.
    if (!alignedForPlans(input)) {
        std::copy_n(input, length, stage.time);
        input = stage.time;
    }
    fftwf_execute_dft_r2c(plan->forward(), input, stage.spectrum);

    // De-interleave into the split rows (which sit at odd strides), applying the 2.
    float* re = y.realRow(static_cast<std::size_t>(c));
    float* im = y.imagRow(static_cast<std::size_t>(c));
    const float* bins = stage.spectrum[0];
    for (std::size_t k = 0; k <= half; ++k) {
        re[k] = 2.0f * bins[2 * k];
        im[k] = 2.0f * bins[2 * k + 1];
    }
    // The imaginary DC and Nyquist parts are forced to exactly 0, as the convention requires,
    // whatever rounding left there.
    im[0] = 0.0f;
    im[half] = 0.0f;
    return true;
}

bool REALFFT<float>::ifft(cmtrixref<float, 2> y, mtrixref<float, 2> z, int c) noexcept
{
    const std::size_t length = z.dim[1];
    const RealFFTPlan* plan = planFor(length);
    if (plan == nullptr || !rowsFit(z.dim[0], y, length, c)) return false;
    const std::size_t half = length / 2;
    const Staging stage = staging(c);
    float* re = y.realRow(static_cast<std::size_t>(c));
    float* im = y.imagRow(static_cast<std::size_t>(c));
    // c2r overwrites its input, and the caller's spectrum must survive: interleave a copy.
    float* bins = stage.spectrum[0];
    for (std::size_t k = 0; k <= half; ++k) {
        bins[2 * k] = re[k];
        bins[2 * k + 1] = im[k];
    }
    // The ignored imaginary parts are zeroed only in the copy, so the caller's Nyquist imaginary
    // part survives.
    bins[1] = 0.0f;
    bins[2 * half + 1] = 0.0f;
    im[0] = 0.0f;

    float* output = z.data + static_cast<std::size_t>(c) * length;
    // A misaligned output first receives the result in staging, and it is then copied across.
    float* target = alignedForPlans(output) ? output : stage.time;
    fftwf_execute_dft_c2r(plan->inverse(), stage.spectrum, target);
    if (target != output) std::copy_n(target, length, output);
    return true;
}

}  // namespace tavrin
