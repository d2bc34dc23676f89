#pragma once
// Segment matrices of the direction estimation: segment s of order N turns an order-N
// ambisonic vector into the first-order vector (W, Y, Z, X) of the sound field weighted by a
// smooth window g_s around the sector centre (A_s Y(v) = g_s(v) (1, v_y, v_z, v_x) for a plane
// wave from v). The windows of one table sum to 1, so its segments sum to [I4 | 0].
// Index order [segment][row 0..3][channel]. Read-only; any thread may read them.

#include "graph/mtrixref.h"

namespace tavrin {

extern const float buf_2_4[4 * 4 * 9];    // order 2, tetrahedron corners
extern const float buf_3_6[6 * 4 * 16];   // order 3, octahedron corners
extern const float buf_4_6[6 * 4 * 25];   // order 4, octahedron corners
extern const float buf_5_8[8 * 4 * 36];   // order 5, cube corners

// Views {segments, 4, channels} of the tables above.
extern const mtrixref<const float, 3> segmentfilter_2_4;
extern const mtrixref<const float, 3> segmentfilter_3_6;
extern const mtrixref<const float, 3> segmentfilter_4_6;
extern const mtrixref<const float, 3> segmentfilter_5_8;

}  // namespace tavrin
