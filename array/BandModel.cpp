#include "array/BandModel.h"

#include "dsp/Blas.h"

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
        for (std::size_t j = 0; j < firstColumn(i); ++j) row[j] = model[j * stride + i];
    }
}

// C[i][j] += sum_d S[d][i] S[d][j] for i < nb: the rank-k update sgemm computes from the
// transposed vectors, run along C's rows straight from S.
// The nb x nb block is symmetric: each group of rows starts at the register boundary at or
// below its first row, so a little over half of that block is computed.
void BandModel::flush() noexcept
{
    if (collected == 0) return;
    for (std::size_t i = 0; i < nb; i += rowGroup) {
        const std::size_t rows = std::min(rowGroup, nb - i), j = firstColumn(i);
        blas::sgemmAtB(rows, stride - j, collected, 1.0f, steering.data() + i, stride, steering.data() + j, stride,
                       1.0f, model.data() + i * stride + j, stride);
    }
    collected = 0;
}

}  // namespace tavrin
