#pragma once
// Eight-float vectors for the hand-written hot loops of dsp/ (GCC vector extension: fixed lane
// order, no reassociation, hence the same bits on every thread). Include only from .cpp files
// whose loops are cloned per CPU level (graph/HotLoop.h) and inline everything into the clones:
// a helper compiled once would run the baseline code.

#include <cstddef>
#include <cstring>

namespace tavrin::lanes {

inline constexpr std::size_t width = 8;

// Only passed between always-inlined functions of one file: the ABI of passing it by value does
// not matter, so the warning about it is off for the including file.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Lanes __attribute__((vector_size(width * sizeof(float))));
typedef float Half __attribute__((vector_size(width / 2 * sizeof(float))));

[[gnu::always_inline]] inline Lanes load(const float* p) noexcept
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The first half of the lanes from p, the rest 0.
[[gnu::always_inline]] inline Lanes loadHalf(const float* p) noexcept
{
    Half h;
    std::memcpy(&h, p, sizeof h);
    return __builtin_shufflevector(h, Half{}, 0, 1, 2, 3, 4, 5, 6, 7);
}

[[gnu::always_inline]] inline void store(float* p, Lanes v) noexcept { std::memcpy(p, &v, sizeof v); }

// The first half of the lanes to p.
[[gnu::always_inline]] inline void storeHalf(float* p, Lanes v) noexcept
{
    const Half h = __builtin_shufflevector(v, v, 0, 1, 2, 3);
    std::memcpy(p, &h, sizeof h);
}

}  // namespace tavrin::lanes
