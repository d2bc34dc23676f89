#pragma once
// Owning N-dimensional array with a view over its own storage. Copies point their view at
// their own copy; a move leaves the moved-to view on the storage it took and the moved-from
// array empty. Allocates only in construction, copy and `resize`.

#include "graph/mtrixref.h"

#include <memory>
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

    // Reallocates for the new extents; every element becomes T{}.
    template <typename... Extent>
        requires(sizeof...(Extent) == N)
    void resize(Extent... extent)
    {
        const std::array<std::size_t, N> dims{static_cast<std::size_t>(extent)...};
        std::size_t total = 1;
        for (auto d : dims) total *= d;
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
