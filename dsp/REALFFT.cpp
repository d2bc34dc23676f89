#include "dsp/REALFFT.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace tavrin {

namespace {

constexpr std::size_t floatsPerLine = 64 / sizeof(float);

std::size_t roundUpToLine(std::size_t floats) { return (floats + floatsPerLine - 1) / floatsPerLine * floatsPerLine; }

bool alignedForPlans(const float* p) noexcept { return fftwf_alignment_of(const_cast<float*>(p)) == 0; }

}  // namespace

REALFFT<float>::REALFFT(std::size_t n, std::size_t count) : rowCount(count)
{
    if (n < 2) return;
    longest = std::bit_floor(n);
    for (std::size_t length = 2; length <= longest; length *= 2)
        plans.push_back(FFTPlanCache::get(static_cast<int>(length)));
    rowFloats = roundUpToLine(longest) + 2 * RealFFTPlan::separationFor(static_cast<int>(longest));
    stagingStorage.assign(rowFloats * count, 0.0f);
}

REALFFT<float>::Staging REALFFT<float>::staging(int c, const RealFFTPlan& plan) noexcept
{
    float* row = stagingStorage.data() + static_cast<std::size_t>(c) * rowFloats;
    float* re = row + roundUpToLine(longest);
    return {row, re, re + plan.separation};
}

const RealFFTPlan& REALFFT<float>::planFor(std::size_t length) const noexcept
{
    assert(length >= 2 && length <= longest && std::has_single_bit(length));
    return *plans[static_cast<std::size_t>(std::countr_zero(length)) - 1];
}

void REALFFT<float>::fft(mtrixref<float, 2> x, cmtrixref<float, 2> y, int c) noexcept
{
    assert(c >= 0 && static_cast<std::size_t>(c) < rowCount && y.stride[1] == 1);
    const std::size_t length = x.dim[1];
    const std::size_t half = length / 2;
    const RealFFTPlan& plan = planFor(length);
    const Staging stage = staging(c, plan);
    float* input = x.data + static_cast<std::size_t>(c) * length;
    // A plan may only run on arrays aligned like the ones it was planned on.
    if (!alignedForPlans(input)) {
        std::copy_n(input, length, stage.time);
        input = stage.time;
    }
    // r2c keeps its input (FFTW's default for out-of-place real-to-complex).
    fftwf_execute_split_dft_r2c(plan.forward, input, stage.re, stage.im);

    // The spectrum rows sit at odd strides, so the result is staged; the copy applies the 2.
    float* re = y.realRow(static_cast<std::size_t>(c));
    float* im = y.imagRow(static_cast<std::size_t>(c));
    for (std::size_t k = 0; k <= half; ++k) {
        re[k] = 2.0f * stage.re[k];
        im[k] = 2.0f * stage.im[k];
    }
    im[0] = 0.0f;
    im[half] = 0.0f;
}

void REALFFT<float>::ifft(cmtrixref<float, 2> y, mtrixref<float, 2> z, int c) noexcept
{
    assert(c >= 0 && static_cast<std::size_t>(c) < rowCount && y.stride[1] == 1);
    const std::size_t length = z.dim[1];
    const std::size_t half = length / 2;
    const RealFFTPlan& plan = planFor(length);
    const Staging stage = staging(c, plan);
    float* re = y.realRow(static_cast<std::size_t>(c));
    float* im = y.imagRow(static_cast<std::size_t>(c));
    // c2r overwrites its input, and the caller's spectrum must survive: work on a copy.
    std::copy_n(re, half + 1, stage.re);
    std::copy_n(im, half + 1, stage.im);
    stage.im[0] = 0.0f;
    stage.im[half] = 0.0f;
    im[0] = 0.0f;

    float* output = z.data + static_cast<std::size_t>(c) * length;
    float* target = alignedForPlans(output) ? output : stage.time;
    fftwf_execute_split_dft_c2r(plan.inverse, stage.re, stage.im, target);
    if (target != output) std::copy_n(target, length, output);
}

}  // namespace tavrin
