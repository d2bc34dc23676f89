/*
 * Checks StreamShape, which reads a port's shape either from its parameters or from the buffer
 * that prepare allocated, and tests whether a spectral block matches that shape. Negative
 * parameters count as zero, bins are fftSize / 2 + 1, and a buffer's frames come from its stored
 * size divided by the current channel count.
 */
#include "dsp/StreamShape.h"

#include <gtest/gtest.h>

namespace {

using tavrin::StreamShape;

// A port with these parameters, set without announcing them (nothing is linked).
void set(tavrin::AudioSource& port, int n, int nch, int fftSize)
{
    port.n = n;
    port.nch = nch;
    port.fftSize = fftSize;
}

TEST(StreamShape, ParametersBelowZeroCountAsZeroAndBinsFollowTheFFTSize)
{
    tavrin::AudioSource port;
    set(port, 192, 36, 1024);
    const auto spectral = StreamShape::ofParameters(port);
    EXPECT_EQ(spectral.channels, 36u);
    EXPECT_EQ(spectral.frames, 192u);
    // 1024 / 2 + 1 = 513 bins.
    EXPECT_EQ(spectral.bins, 513u);
    set(port, -5, -1, -8);
    const auto broken = StreamShape::ofParameters(port);
    EXPECT_EQ(broken.channels + broken.frames + broken.fftSize + broken.bins, 0u);
}

TEST(StreamShape, ABufferShowsOnlyWhatItHoldsNotWhatTheParametersSayNow)
{
    tavrin::AudioSource time;
    set(time, 64, 4, 0);
    time.prepare(nullptr);
    time.nch = 2;  // announced after prepare: the buffer holds 128 frames of 2 channels
    time.n = 512;
    auto shape = StreamShape::ofBuffer(time);
    EXPECT_EQ(shape.channels, 2u);
    // prepare sized the buffer for 64 · 4 = 256 samples, and 256 / 2 = 128.
    EXPECT_EQ(shape.frames, 128u);

    tavrin::AudioSource spectral;
    set(spectral, 192, 4, 1024);
    spectral.prepare(nullptr);
    EXPECT_EQ(StreamShape::ofBuffer(spectral).bins, 513u);
    spectral.fftSize = 2048;  // a longer frame than the buffer holds: no frame at all
    shape = StreamShape::ofBuffer(spectral);
    EXPECT_EQ(shape.channels, 0u);
    EXPECT_EQ(shape.bins, 0u);
}

TEST(StreamShape, HoldsFramesOfExactlyItsChannelsAndAdjacentBins)
{
    tavrin::AudioSource port;
    set(port, 192, 2, 8);
    const auto shape = StreamShape::ofParameters(port);
    float re[10] = {}, im[10] = {};
    // fftSize 8 gives 5 bins, so only a block of 2 channels by 5 bins with its bins one apart
    // matches; a wrong channel count, a wrong bin count or bins spaced two apart fail.
    EXPECT_TRUE(shape.holds({re, im, {2, 5}, {5, 1}}));
    EXPECT_FALSE(shape.holds({re, im, {3, 5}, {5, 1}}));
    EXPECT_FALSE(shape.holds({re, im, {2, 4}, {4, 1}}));
    EXPECT_FALSE(shape.holds({re, im, {2, 5}, {1, 2}}));
}

}  // namespace
