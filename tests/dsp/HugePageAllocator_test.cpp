// Large streamed tables sit on 2 MB-aligned storage advised for huge pages; small ones keep
// line alignment; both behave as ordinary vector storage.

#include "dsp/HugePageAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Floats = std::vector<float, HugePageAllocator<float>>;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The VmFlags line of the mapping that holds p, from /proc/self/smaps ("" when not found).
std::string mappingFlags(const void* p)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> from >> dash >> to && dash == '-') inside = from <= address(p) && address(p) < to;
        else if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return "";
}

TEST(HugePageAllocator, PutsLargeBuffersOnAlignedStorageAdvisedForHugePagesAndSmallOnesOnLines)
{
    // 10 MB and a size just past 2 MB whose last huge page is only partly used; then small ones.
    for (const std::size_t count : {std::size_t{10} << 18, (std::size_t{2} << 18) + 5}) {
        Floats large(count, 1.5f);
        ASSERT_TRUE(HugePageAllocator<float>::onHugePages(count));
        EXPECT_EQ(address(large.data()) % HugePageAllocator<float>::hugePage, 0u) << count;
        EXPECT_EQ(large[count - 1], 1.5f);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        // A kernel built without transparent huge pages refuses the advice (and has no such file).
        if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good()) {
            const std::string flags = mappingFlags(large.data() + count - 1);
            EXPECT_NE(flags.find(" hg"), std::string::npos) << count << ": \"" << flags << '"';
        }
#endif
    }
    for (const std::size_t count : {std::size_t{1}, std::size_t{1000}, (std::size_t{2} << 18) - 1}) {
        Floats small(count, 2.5f);
        EXPECT_FALSE(HugePageAllocator<float>::onHugePages(count));
        EXPECT_EQ(address(small.data()) % 64, 0u) << count;
        EXPECT_EQ(small[count - 1], 2.5f);
    }
}

TEST(HugePageAllocator, KeepsContentsWhenAVectorGrowsAcrossTheHugePageSize)
{
    // Growth frees small storage and then large storage, each with the alignment it was
    // allocated with (sanitizer builds check the pairing).
    Floats v;
    for (std::size_t i = 0; i < (std::size_t{3} << 18); ++i) v.push_back(static_cast<float>(i % 1000));
    for (std::size_t i = 0; i < v.size(); i += 4099) ASSERT_EQ(v[i], static_cast<float>(i % 1000)) << i;
    Floats copy = v;
    v.clear();
    v.shrink_to_fit();
    EXPECT_EQ(copy.back(), static_cast<float>((copy.size() - 1) % 1000));
}

TEST(HugePageAllocator, RefusesSizesThatOverflowWhenRoundedToHugePages)
{
    HugePageAllocator<float> allocator;
    EXPECT_THROW((void)allocator.allocate(std::numeric_limits<std::size_t>::max() / sizeof(float)),
                 std::bad_array_new_length);
}

}  // namespace
