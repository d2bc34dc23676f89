#pragma once
// Weighted real spherical-harmonic vectors of estimated directions, interpolated linearly in
// the grid's polar-cosine and azimuth tables. The azimuth table is taken to hold one column per
// degree m, repeated for every order, as Spherharm builds it (order 5 reads only the last 11).

#include "array/Spherharm.h"
#include "array/direst.h"

#include <cstddef>

namespace tavrin {

// Writes, for each of the first `count` directions whose vector and weight are finite, the row
// weight * Y(direction) (`channels` values, at most the grid's width) into the next row of
// `rows` (rows `rowStride` >= channels apart; the padding is left alone); returns the rows
// written. Directions outside the grid (by
// rounding) take its edge rows. An empty grid writes nothing. [any thread] No allocation.
std::size_t steeringVectors(const Spherharm& grid, std::size_t channels, const DirectionWeights& weights,
                            const DirectionVectors& directions, std::size_t count, float* rows,
                            std::size_t rowStride) noexcept;

}  // namespace tavrin
