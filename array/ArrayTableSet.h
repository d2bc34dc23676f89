#pragma once
// The data the array processor is prepared from: the capsule-to-ambisonics tables, the level
// table and the product records. The processor reads them only through a set, so tests can give
// it small synthetic tables; the program uses the compiled-in set.
//
// Layouts are those of array/tables.h, whatever the data: 97 slices, strides of 36 channels and
// 84 capsules, element (j, c, q) of `hoabeams` at (j * 36 + c) * 84 + q, level (j, c) at j * 36 + c.
// A set is immutable once built; any thread may read it.

#include "array/metadata.h"
#include "array/tables.h"

#include <complex>
#include <map>
#include <memory>
#include <span>

namespace tavrin {

struct ArrayTableSet {
    static constexpr std::size_t coefficientCount = tableSlices * tableChannels * tableCapsules;
    static constexpr std::size_t levelCount = tableSlices * tableChannels;

    // Capsule-to-ambisonics matrices per slice (dimensionless), coefficientCount elements.
    std::span<const std::complex<float>> hoabeams;
    // Per slice and channel, the error level of `hoabeams` in dB, levelCount values.
    std::span<const float> levels;
    // The product records by id.
    std::map<ProductId, ProductInfo> products;

    // [any thread] The record of id, or an empty record (no capsules, no curve) when unknown.
    [[nodiscard]] const ProductInfo& record(ProductId id) const;

    // [any thread] True when both tables have their full sizes.
    [[nodiscard]] bool complete() const noexcept
    {
        return hoabeams.size() == coefficientCount && levels.size() == levelCount;
    }

    // [any thread] The compiled-in tables and the program's product records.
    [[nodiscard]] static std::shared_ptr<const ArrayTableSet> builtIn();
};

}  // namespace tavrin
