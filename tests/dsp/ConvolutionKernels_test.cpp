/*
 * Checks the convolution kernels in tavrin::kernels against plain index arithmetic, with fixed
 * seeds. rowsToFrames and framesToRows convert between per-channel rows and interleaved frames
 * with independent strides, including the optional addend and an addend that lies later in the
 * target buffer itself. multiplySpectra and multiplyMirroredSpectra are compared with std::complex
 * products over interleaved real and imaginary pairs.
 */
#include "dsp/ConvolutionKernels.h"

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

namespace {

namespace kernels = tavrin::kernels;

// Returns a fresh vector of uniform values in [-1, 1), drawn from the caller's generator so each
// test's sequence follows from its fixed seed.
std::vector<float> randomFloats(std::size_t count, std::mt19937& random)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(count);
    for (float& v : x) v = u(random);
    return x;
}

struct Shape {
    std::size_t channels, frames;
};
// Odd and even counts on both sides of the 4 × 4 blocks and the 16-frame tiles.
const Shape shapes[] = {{1, 1}, {3, 5}, {4, 4}, {5, 17}, {8, 33}, {84, 37}};

TEST(ConvolutionKernels, RowsToFramesAndBackAreExactTransposes)
{
    std::mt19937 random(7);
    for (const Shape s : shapes) {
        SCOPED_TRACE(testing::Message() << s.channels << " channels, " << s.frames << " frames");
        // Both strides exceed the data: rows by 3 samples and frames by 2 channels. Any touch of
        // the padding would therefore show up against the 9s or as a mismatch.
        const std::size_t rowStride = s.frames + 3, frameStride = s.channels + 2;
        const auto rows = randomFloats(s.channels * rowStride, random);
        const auto add = randomFloats(s.frames * frameStride, random);
        std::vector<float> frames(s.frames * frameStride, 9.0f), summed(frames), back(rows.size(), 9.0f);
        // A null addend gives a plain transpose. With add, each frame value also gets add at the
        // same frame and channel index.
        kernels::rowsToFrames(rows.data(), rowStride, s.channels, s.frames, frames.data(), frameStride, nullptr);
        kernels::rowsToFrames(rows.data(), rowStride, s.channels, s.frames, summed.data(), frameStride, add.data());
        kernels::framesToRows(frames.data(), frameStride, s.channels, s.frames, back.data(), rowStride);
        for (std::size_t f = 0; f < s.frames; ++f)
            for (std::size_t c = 0; c < s.channels; ++c) {
                ASSERT_EQ(frames[f * frameStride + c], rows[c * rowStride + f]) << f << ", " << c;
                ASSERT_EQ(summed[f * frameStride + c], rows[c * rowStride + f] + add[f * frameStride + c]) << f << ", " << c;
                ASSERT_EQ(back[c * rowStride + f], rows[c * rowStride + f]) << f << ", " << c;
            }
        // Only frame 0's padding slots, indices channels through frameStride − 1, are checked.
        for (std::size_t c = s.channels; c < frameStride; ++c) EXPECT_EQ(frames[c], 9.0f);  // padding untouched
    }
}

// The overlap-add tail moves down by `shift` frames onto itself while the new samples are added.
TEST(ConvolutionKernels, RowsToFramesMayAddFromLaterFramesOfItsOwnTarget)
{
    std::mt19937 random(11);
    for (std::size_t shift : {1u, 2u, 3u, 4u, 5u, 30u}) {
        SCOPED_TRACE(testing::Message() << "shift " << shift);
        const std::size_t channels = 15, frames = 40;  // strips of 8, 4 and single rows
        const auto rows = randomFloats(channels * frames, random);
        auto buffer = randomFloats((frames + shift) * channels, random);
        std::vector<float> expected(frames * channels);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < channels; ++c)
                expected[f * channels + c] = rows[c * frames + f] + buffer[(f + shift) * channels + c];
        // Target and addend are the same buffer, offset by shift frames. Every shift is smaller
        // than the 40 frames, so source and target always overlap.
        kernels::rowsToFrames(rows.data(), frames, channels, frames, buffer.data(), channels, buffer.data() + shift * channels);
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(buffer[i], expected[i]) << i;
    }
}

TEST(ConvolutionKernels, SpectrumProductsMatchComplexArithmetic)
{
    std::mt19937 random(3);
    for (std::size_t bins : {1u, 2u, 7u, 129u}) {
        SCOPED_TRACE(testing::Message() << bins << " bins");
        const auto x = randomFloats(2 * bins, random), r = randomFloats(2 * bins, random);
        std::vector<float> y(2 * bins), mirrored(2 * bins);
        kernels::multiplySpectra(x.data(), r.data(), y.data(), bins);
        // Output bin k uses the conjugate of x's bin bins − 1 − k, so x is passed at its last
        // pair, x.data() + 2(bins − 1), and read backward. With 1 bin that is x itself.
        kernels::multiplyMirroredSpectra(x.data() + 2 * (bins - 1), r.data(), mirrored.data(), bins);
        for (std::size_t k = 0; k < bins; ++k) {
            const std::complex<double> rk(r[2 * k], r[2 * k + 1]);
            const std::complex<double> direct = std::complex<double>(x[2 * k], x[2 * k + 1]) * rk;
            const std::size_t j = bins - 1 - k;
            const std::complex<double> conjugate = std::conj(std::complex<double>(x[2 * j], x[2 * j + 1])) * rk;
            EXPECT_NEAR(y[2 * k], direct.real(), 1e-6) << k;
            EXPECT_NEAR(y[2 * k + 1], direct.imag(), 1e-6) << k;
            EXPECT_NEAR(mirrored[2 * k], conjugate.real(), 1e-6) << k;
            EXPECT_NEAR(mirrored[2 * k + 1], conjugate.imag(), 1e-6) << k;
        }
    }
}

}  // namespace
