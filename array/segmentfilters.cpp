#include "array/segmentfilters.h"

namespace tavrin {

// Addresses of the embedded tables are link-time constants: the views are ready before any
// dynamic initialisation.
constinit const mtrixref<const float, 3> segmentfilter_2_4{buf_2_4, {4, 4, 9}};
constinit const mtrixref<const float, 3> segmentfilter_3_6{buf_3_6, {6, 4, 16}};
constinit const mtrixref<const float, 3> segmentfilter_4_6{buf_4_6, {6, 4, 25}};
constinit const mtrixref<const float, 3> segmentfilter_5_8{buf_5_8, {8, 4, 36}};

}  // namespace tavrin
