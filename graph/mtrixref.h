#pragma once
// Non-owning array views carried by every message of the node graph. Passed by value; they
// never allocate and carry no synchronisation: whoever shares the data guards it.

#include <array>
#include <cstddef>

namespace tavrin {

// Contiguous row-major N-dimensional view (the last index runs fastest).
// A time-domain block is {data, frames, channels}: the channels of one frame are adjacent.
template <typename T, std::size_t N>
struct mtrixref {
    T* data = nullptr;
    std::array<std::size_t, N> dim{};

    [[nodiscard]] std::size_t size() const noexcept
    {
        std::size_t total = 1;
        for (auto d : dim) total *= d;
        return total;
    }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }

    template <typename... Index>
    [[nodiscard]] T& operator()(Index... index) const noexcept
    {
        static_assert(sizeof...(Index) == N);
        const std::array<std::size_t, N> at{static_cast<std::size_t>(index)...};
        std::size_t offset = 0;
        for (std::size_t k = 0; k < N; ++k) offset = offset * dim[k] + at[k];
        return data[offset];
    }

    // Start of row i of a two-dimensional view (frame i of a block, row i of a matrix).
    [[nodiscard]] T* row(std::size_t i) const noexcept
        requires(N == 2)
    {
        return data + i * dim[1];
    }
};

// Split-complex view with explicit strides (in elements). A spectral frame is
// {re, im, channels, bins, bins, 1} with bins = fftSize / 2 + 1.
template <typename T, std::size_t N>
struct cmtrixref {
    T* re = nullptr;
    T* im = nullptr;
    std::array<std::size_t, N> dim{};
    std::array<std::size_t, N> stride{};

    [[nodiscard]] bool empty() const noexcept
    {
        for (auto d : dim)
            if (d == 0) return true;
        return false;
    }

    template <typename... Index>
    [[nodiscard]] std::size_t offset(Index... index) const noexcept
    {
        static_assert(sizeof...(Index) == N);
        const std::array<std::size_t, N> at{static_cast<std::size_t>(index)...};
        std::size_t result = 0;
        for (std::size_t k = 0; k < N; ++k) result += at[k] * stride[k];
        return result;
    }

    // Real and imaginary rows of channel c of a two-dimensional (channels x bins) frame.
    [[nodiscard]] T* realRow(std::size_t c) const noexcept
        requires(N == 2)
    {
        return re + c * stride[0];
    }
    [[nodiscard]] T* imagRow(std::size_t c) const noexcept
        requires(N == 2)
    {
        return im + c * stride[0];
    }
};

}  // namespace tavrin
