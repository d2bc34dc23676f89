// Owning arrays, fixed arrays, the aligned allocator and unit4x4.

#include "dsp/AlignedAllocator.h"
#include "dsp/mtrix.h"
#include "dsp/mtx.h"
#include "dsp/tavrin.h"

#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <stdexcept>

#include <cstdint>
#include <utility>

namespace tavrin {
namespace {

TEST(Mtrix, ACopyOwnsItsStorageAndViewsIt)
{
    mtrix<float, 2> a(2, 3);
    a(1, 2) = 7.0f;
    // The copy gets storage of its own with its view aimed at it, not at the source's buffer, so a
    // write through one never shows in the other.
    mtrix<float, 2> b(a);
    EXPECT_EQ(b.view.data, b.storage.data());
    EXPECT_NE(b.view.data, a.view.data);
    EXPECT_EQ(b(1, 2), 7.0f);
    EXPECT_EQ(b.view.dim, a.view.dim);

    mtrix<float, 2> c;
    // Copy assignment behaves like the copy constructor; a(0, 0) still reading zero also shows
    // that a newly sized array starts zeroed.
    c = a;
    c(0, 0) = 1.0f;
    EXPECT_EQ(a(0, 0), 0.0f);
    EXPECT_EQ(c.view.data, c.storage.data());
}

TEST(Mtrix, AMoveTakesTheStorageAndEmptiesTheSource)
{
    mtrix<float, 3> a(2, 2, 2);
    a(1, 1, 1) = 5.0f;
    const float* storage = a.storage.data();
    // A move hands over the buffer itself, so the data pointer stays the same, and leaves the
    // source with no storage and a null, empty view.
    mtrix<float, 3> b(std::move(a));
    EXPECT_EQ(b.view.data, storage);
    EXPECT_EQ(b(1, 1, 1), 5.0f);
    EXPECT_TRUE(a.storage.empty());
    EXPECT_EQ(a.view.data, nullptr);
    EXPECT_TRUE(a.view.empty());

    mtrix<float, 3> c;
    c = std::move(b);
    EXPECT_EQ(c.view.data, storage);
    EXPECT_TRUE(b.view.empty());
}

TEST(Mtx, IsAFixedRowMajorValue)
{
    mtx<float, 16, 3> directions;
    static_assert(sizeof(directions) == 16 * 3 * sizeof(float));
    directions(2, 1) = 4.0f;
    // Row-major with three columns: element (2, 1) sits at 2·3 + 1 = 7.
    EXPECT_EQ(directions.data()[2 * 3 + 1], 4.0f);
    auto copy = directions;
    copy(2, 1) = 0.0f;
    EXPECT_EQ(directions(2, 1), 4.0f);
}

TEST(Mtrix, ANegativeOrOverflowingSizeIsRefusedAndLeavesTheArrayAsItWas)
{
    mtrix<float, 2> m(2, 3);
    m(1, 2) = 5.0f;
    // huge·2 is 2⁶⁴, which wraps to zero in size_t, so the size check has to catch the product's
    // overflow.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2 + 1;
    EXPECT_THROW(m.resize(-1, 3), std::length_error);
    EXPECT_THROW(m.resize(huge, std::size_t{2}), std::length_error);
    // Both refusals come before anything changes: the dims and the stored element are the old
    // ones.
    ASSERT_EQ(m.view.dim[0], 2u);
    EXPECT_EQ(m(1, 2), 5.0f);
}

TEST(AlignedAllocator, RefusesACountWhoseByteSizeOverflows)
{
    AlignedAllocator<float, 64> allocator;
    // max/2 floats of four bytes each is more bytes than size_t holds.
    EXPECT_THROW(static_cast<void>(allocator.allocate(std::numeric_limits<std::size_t>::max() / 2)),
                 std::bad_array_new_length);
}

TEST(AlignedAllocator, AlignsEveryAllocation)
{
    // Odd counts as well as large ones, so alignment cannot come from the size being a multiple of
    // 64 bytes.
    for (std::size_t count : {1u, 3u, 17u, 1025u}) {
        std::vector<float, AlignedAllocator<float, 64>> v(count);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u) << count;
    }
}

TEST(Unit4x4, IsTheFourByFourIdentity)
{
    ASSERT_EQ(unit4x4.view.dim[0], 4u);
    ASSERT_EQ(unit4x4.view.dim[1], 4u);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(unit4x4(i, j), i == j ? 1.0f : 0.0f);
}

}  // namespace
}  // namespace tavrin
