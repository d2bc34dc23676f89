/*
 * Derives the rows each bin reads from the band plan, then repacks the split-complex matrices into
 * per-bin blocks: for each capsule, a column of the bin's real parts and then its imaginary parts,
 * each padded to a multiple of 4 rows. Before sizing the offsets, `of` drops bins that read fewer
 * than fewestColumnRows rows.
 */
#include "array/EncoderColumns.h"

#include <algorithm>

namespace tavrin {

std::vector<std::size_t> rowsReadPerBin(const Zuro* zuro, std::size_t bins, std::size_t m)
{
    // Bins past binBands read all m rows. Covered bins start at 0 and take their band's channel
    // count, clamped to 0..m.
    std::vector<std::size_t> rows(bins, m);
    if (zuro == nullptr) return rows;
    const std::size_t used = std::min(zuro->binBands.size(), bins);
    std::fill(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(used), 0);
    for (std::size_t b = 0; b < static_cast<std::size_t>(std::max(zuro->bandCount, 0)); ++b) {
        const std::size_t lo = std::min<std::size_t>(static_cast<std::size_t>(zuro->bandEdges[b]), used);
        const std::size_t hi = std::min<std::size_t>(static_cast<std::size_t>(zuro->bandEdges[b + 1]), used);
        const std::size_t nb = std::min<std::size_t>(static_cast<std::size_t>(std::max(zuro->bandChannels[b], 0)), m);
        for (std::size_t k = lo; k < hi; ++k) rows[k] = nb;
    }
    return rows;
}

EncoderColumns EncoderColumns::of(std::span<const float> matrices, std::size_t bins, std::size_t m, std::size_t q,
                                  const Zuro* zuro)
{
    EncoderColumns c;
    // Mismatched sizes or no capsules give no offsets, so bins() is 0.
    if (matrices.size() != 2 * bins * m * q || q == 0) return c;
    std::vector<std::size_t> rows = rowsReadPerBin(zuro, bins, m);
    for (std::size_t& r : rows)
        if (r < fewestColumnRows) r = 0;
    c.capsules = q;
    c.offsets.resize(bins + 1);
    std::size_t size = 0;
    for (std::size_t k = 0; k < bins; ++k) {
        c.offsets[k] = size;
        // Rows 9 pad to 12, so with 84 capsules the bin takes 2 · 84 · 12 = 2016 floats.
        size += 2 * q * ((rows[k] + 3) / 4 * 4);
    }
    c.offsets[bins] = size;
    c.data.assign(size, 0.0f);
    const float* re = matrices.data();
    const float* im = re + bins * m * q;
    for (std::size_t k = 0; k < bins; ++k) {
        const std::size_t held = c.rows(k);
        for (std::size_t capsule = 0; capsule < q; ++capsule) {
            float* column = c.data.data() + c.offsets[k] + capsule * 2 * held;
            for (std::size_t r = 0; r < rows[k]; ++r) {
                column[r] = re[(k * m + r) * q + capsule];
                column[held + r] = im[(k * m + r) * q + capsule];
            }
        }
    }
    return c;
}

}  // namespace tavrin
