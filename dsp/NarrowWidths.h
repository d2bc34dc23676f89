#pragma once
// Runs a kernel templated on its width in groups of 4 floats, for the widths the array's
// channel counts and segment projections need (1 to 10 groups, 4 to 40 floats). Inlined with
// the kernel into each CPU clone of the caller: a kernel compiled once would run the baseline
// code. Include only from files whose loops are cloned per CPU level.

#include <cstddef>

namespace tavrin {

inline constexpr std::size_t widestNarrowQuads = 10;

// kernel.template operator()<quads>() for quads in 1..widestNarrowQuads; nothing otherwise.
template <class Kernel>
[[gnu::always_inline]] inline void withNarrowWidth(std::size_t quads, Kernel&& kernel) noexcept
{
    switch (quads) {
    case 1: kernel.template operator()<1>(); break;
    case 2: kernel.template operator()<2>(); break;
    case 3: kernel.template operator()<3>(); break;
    case 4: kernel.template operator()<4>(); break;
    case 5: kernel.template operator()<5>(); break;
    case 6: kernel.template operator()<6>(); break;
    case 7: kernel.template operator()<7>(); break;
    case 8: kernel.template operator()<8>(); break;
    case 9: kernel.template operator()<9>(); break;
    case 10: kernel.template operator()<10>(); break;
    default: break;
    }
}

}  // namespace tavrin
