#pragma once
// Direction estimation for one FFT bin: up to 16 plane-wave directions and strengths from the
// bin's ambisonic vector (ACN, SN3D, orders 0..5). The vector is split into spatial segments
// (array/segmentfilters.h: one windowed first-order vector W, Y, Z, X per segment); each segment
// is explained by two plane waves when its complex first-order signal allows it, otherwise by
// one wave along the real part of its intensity vector, or by nothing when it is silent.
// Directions are unit vectors (x, y, z) with x = ACN channel 3, y = channel 1, z = channel 2.
//
// [any thread] Re-entrant; allocates nothing (the projections live on the stack).

#include "dsp/mtx.h"
#include "graph/mtrixref.h"

#include <array>
#include <cstdint>

namespace tavrin {

using DirectionWeights = mtx<float, 16>;
using DirectionVectors = mtx<float, 16, 3>;

// `h`: n channels (n = 1, 4, 9, 16, 25 or 36), channel i at h.re[i * stride], h.im[i * stride].
// Returns the number of directions written to the front of `weights` and `directions`; entries
// beyond it are unspecified. Any other n, or a non-finite value in h, gives 0 and reads no
// segment table. The float argument is not used.
std::int32_t direst(cmtrixref<const float, 1> h, float unused, DirectionWeights& weights,
                    DirectionVectors& directions) noexcept;

// direst of two vectors, with the same results as two calls: a band's neighbouring bins, whose
// segment projections then take one pass over the segment table (blas::sgemvT4).
std::array<std::int32_t, 2> direstPair(cmtrixref<const float, 1> h0, cmtrixref<const float, 1> h1,
                                       DirectionWeights& weights0, DirectionVectors& directions0,
                                       DirectionWeights& weights1, DirectionVectors& directions1) noexcept;

}  // namespace tavrin
