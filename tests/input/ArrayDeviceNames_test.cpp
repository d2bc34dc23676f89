// Which input device names are attached arrays.

#include "input/ArrayDeviceNames.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(ArrayDeviceNames, TheProductWordABlankAndSixHexDigitsAnywhereInTheNameMakeAnArray)
{
    const struct {
        const char* name;
        bool array;
    } cases[] = {
        {"orbiphon 0a1b2c", true},
        {"orbiphon 0A1B2C", true},
        {"USB: orbiphon 0a1b2c (2)", true},
        {"orbiphon 0a1b2c3", true},  // a run of seven holds a run of six
        {"orbiphon 1a2b3", false},   // five digits
        {"orbiphon0a1b2c", false},   // no blank
        {"ORBIPHON 0a1b2c", false},  // the product word in capitals
        {"Orbiphon 0a1b2c", false},
        {"orbiphon 0a1g2c", false},  // not hexadecimal
        {"orbiphon", false},
        {"", false},
        {"system", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isArrayDeviceName(c.name), c.array) << '"' << c.name << '"';
}

TEST(ArrayDeviceNames, ArraysAreListedInTheDeviceLayersOrder)
{
    const std::vector<std::string> names{"system", "orbiphon ffffff", "orbiphon", "x orbiphon 000000 y",
                                         "orbiphon 123abc"};
    EXPECT_EQ(arrayDeviceNames(names),
              (std::vector<std::string>{"orbiphon ffffff", "x orbiphon 000000 y", "orbiphon 123abc"}));
    EXPECT_TRUE(arrayDeviceNames({}).empty());
}

}  // namespace
}  // namespace tavrin
