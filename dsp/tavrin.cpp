/*
 * Defines the shared 4 x 4 constant at static initialisation, with its diagonal set to one.
 */
#include "dsp/tavrin.h"

namespace tavrin {

namespace {
mtrix<float, 2> identity4()
{
    mtrix<float, 2> m(4, 4);
    for (std::size_t i = 0; i < 4; ++i) m(i, i) = 1.0f;
    return m;
}
}  // namespace

const mtrix<float, 2> unit4x4 = identity4();

}  // namespace tavrin
