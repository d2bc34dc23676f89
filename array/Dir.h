#pragma once
// One frame's direction record of the array processor: per bin below usedBins, the weights,
// unit vectors and count that the direction estimation found. Written, when a direction ring
// is attached to the processor, into the ring's next slot.

#include "dsp/mtrix.h"

#include <cstdint>

namespace tavrin {

struct Dir {
    Dir() = default;
    // Zeroed arrays for `bins` bins. Allocates.
    explicit Dir(std::size_t bins) : weights(bins, 16), directions(bins, 16, 3), counts(bins) {}

    // Bins the record holds; the processor writes rows below this and usedBins.
    [[nodiscard]] std::size_t bins() const noexcept { return counts.view.dim[0]; }

    mtrix<float, 2> weights;             // bins x 16
    mtrix<float, 3> directions;          // bins x 16 x 3: x, y, z
    mtrix<std::int32_t, 1> counts;       // bins: valid entries of the row
};

}  // namespace tavrin
