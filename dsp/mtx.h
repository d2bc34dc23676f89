#pragma once
// Small fixed-size row-major array held by value: no size field and no heap. mtx<float,16,3>
// is 16 rows of 3 floats; whoever fills one reports separately how many rows are valid.

#include <array>
#include <cstddef>

namespace tavrin {

template <typename T, std::size_t... Dims>
struct mtx {
    static_assert(sizeof...(Dims) > 0);
    static constexpr std::array<std::size_t, sizeof...(Dims)> extents{Dims...};
    static constexpr std::size_t count = (Dims * ...);

    std::array<T, count> values{};

    template <typename... Index>
        requires(sizeof...(Index) == sizeof...(Dims))
    [[nodiscard]] constexpr T& operator()(Index... index) noexcept
    {
        return values[offset(index...)];
    }
    template <typename... Index>
        requires(sizeof...(Index) == sizeof...(Dims))
    [[nodiscard]] constexpr const T& operator()(Index... index) const noexcept
    {
        return values[offset(index...)];
    }

    [[nodiscard]] constexpr T* data() noexcept { return values.data(); }
    [[nodiscard]] constexpr const T* data() const noexcept { return values.data(); }

private:
    template <typename... Index>
    static constexpr std::size_t offset(Index... index) noexcept
    {
        const std::array<std::size_t, sizeof...(Dims)> at{static_cast<std::size_t>(index)...};
        std::size_t result = 0;
        for (std::size_t k = 0; k < at.size(); ++k) result = result * extents[k] + at[k];
        return result;
    }
};

}  // namespace tavrin
