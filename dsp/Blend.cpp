/*
 * Blends x into y element by element and writes each result back to both x and y in the same pass.
 */
#include "dsp/Blend.h"

#include "graph/HotLoop.h"

namespace tavrin::blas {

ORBIPHON_HOT_LOOP
void saxpbyAndKeep(std::size_t n, float alpha, float* x, float beta, float* y) noexcept
{
    for (std::size_t i = 0; i < n; ++i) {
        const float blended = alpha * x[i] + beta * y[i];
        y[i] = blended;
        x[i] = blended;
    }
}

}  // namespace tavrin::blas
