#pragma once
// Owning N-dimensional array with a view over its own storage. Copies point their view at
// their own copy; a move leaves the moved-to view on the storage it took and the moved-from
// array empty. Allocates only in construction, copy and `resize`.

#include "graph/SizeArithmetic.h"
#include "graph/mtrixref.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace tavrin {

template <typename T, std::size_t N, typename Alloc = std::allocator<T>>
class mtrix {
public:
    mtrix() = default;

    template <typename... Extent>
        requires(sizeof...(Extent) == N)
    explicit mtrix(Extent... extent)
    {
        resize(extent...);
    }

    mtrix(const mtrix& other) : storage(other.storage), view{storage.data(), other.view.dim} {}
    mtrix(mtrix&& other) noexcept : storage(std::move(other.storage)), view{storage.data(), other.view.dim}
    {
        other.clear();
    }
    mtrix& operator=(const mtrix& other)
    {
        if (this != &other) {
            storage = other.storage;
            view = {storage.data(), other.view.dim};
        }
        return *this;
    }
    mtrix& operator=(mtrix&& other) noexcept
    {
        if (this != &other) {
            storage = std::move(other.storage);
            view = {storage.data(), other.view.dim};
            other.clear();
        }
        return *this;
    }

    // Reallocates for the new extents; every element becomes T{}. A negative extent, or extents
    // whose product does not fit a size_t, throw std::length_error and leave the array as it was.
    template <typename... Extent>
        requires(sizeof...(Extent) == N)
    void resize(Extent... extent)
    {
        const auto negative = [](auto e) {
            if constexpr (std::is_signed_v<decltype(e)>)
                return e < 0;
            else
                return false;
        };
        if ((negative(extent) || ...)) throw std::length_error("mtrix: negative extent");
        const std::array<std::size_t, N> dims{static_cast<std::size_t>(extent)...};
        std::size_t total = 1;
        for (auto d : dims) total = checkedProduct(total, d, "mtrix: size overflows");
        storage.assign(total, T{});
        view = {storage.data(), dims};
    }

    void clear() noexcept
    {
        storage.clear();
        view = {};
    }

    template <typename... Index>
    [[nodiscard]] T& operator()(Index... index) noexcept
    {
        return view(index...);
    }
    template <typename... Index>
    [[nodiscard]] const T& operator()(Index... index) const noexcept
    {
        return view(index...);
    }

    std::vector<T, Alloc> storage;
    mtrixref<T, N> view{};
};

}  // namespace tavrin
