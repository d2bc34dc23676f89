#include "array/BandModel.h"

#include <cstring>

namespace tavrin {

void BandModel::finishInto(float* matrix) noexcept
{
    flush();
    for (std::size_t i = 0; i < nb; ++i) {
        float* row = matrix + i * m;
        std::memcpy(row, model.data() + i * stride, sizeof(float) * m);
        // The part left of the computed columns, from the symmetric element (same products,
        // same order, so the same bits).
        const std::size_t computedFrom = firstColumn(i);
        for (std::size_t j = 0; j < computedFrom; ++j) row[j] = model[j * stride + i];
    }
}

// C[i][j] += sum_d S[d][i] S[d][j] for i < nb, on and right of the diagonal of the symmetric
// nb x nb block (a little more, to whole registers); finishInto mirrors the rest.
void BandModel::flush() noexcept
{
    if (collected == 0) {
        // No vectors at all: the model is 0.
        if (!started) std::fill(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(nb * stride), 0.0f);
    } else {
        blas::rankUpdateRows(plan, collected, steering.data(), stride, model.data(), stride,
                             started ? blas::RankUpdateInto::existing : blas::RankUpdateInto::zero);
    }
    started = true;
    collected = 0;
}

}  // namespace tavrin
