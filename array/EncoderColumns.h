#pragma once
// The encoding matrices regrouped in the order a frame streams them, holding only the rows it
// reads: for each bin, for each capsule, the real parts of the bin's rows, then their imaginary
// parts, each padded with zeros to a whole number of groups of 4 rows. Bins of a band hold the
// band's reliable channels, bins above usedBins all M, bins of no band none, and bins read with
// fewer than `fewestColumnRows` rows none either: those few long rows are read along the rows
// of the row-major matrices, where their sums fill whole registers. Built with the matrices (a
// few MB, off the audio thread); frames only read it.

#include "array/Zuro.h"
#include "dsp/HugePageAllocator.h"

#include <cstddef>
#include <span>
#include <vector>

namespace tavrin {

inline constexpr std::size_t fewestColumnRows = 5;

struct EncoderColumns {
    // On whole cache lines, so that no register load of a column straddles two lines. With an
    // even number of capsules (the array's 84) each bin's block is a whole number of lines long,
    // so every bin starts on a line too. On huge pages when large: every frame streams all of it.
    std::vector<float, HugePageAllocator<float>> data;
    std::vector<std::size_t> offsets;  // bins + 1: start of each bin's block in `data`, then its size
    std::size_t capsules = 0;

    [[nodiscard]] std::size_t bins() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
    // Rows held for bin k, padding included (a multiple of 4).
    [[nodiscard]] std::size_t rows(std::size_t k) const noexcept
    {
        return capsules == 0 ? 0 : (offsets[k + 1] - offsets[k]) / (2 * capsules);
    }

    // From split-complex matrices {bins, m, q} (all real parts, then all imaginary parts) and the
    // band plan they are read with (null: every bin reads all m rows).
    static EncoderColumns of(std::span<const float> matrices, std::size_t bins, std::size_t m, std::size_t q,
                             const Zuro* zuro);
};

// The rows a frame reads from each bin's matrix, as the per-band encoding derives them.
std::vector<std::size_t> rowsReadPerBin(const Zuro* zuro, std::size_t bins, std::size_t m);

}  // namespace tavrin
