#include "input/ArrayDeviceNames.h"

#include <regex>

namespace tavrin {

namespace {
// Searched, not matched whole: text before and after is allowed, and so are further digits
// (a run of seven holds a run of six). The digits are captured but not used.
const std::regex& arrayNamePattern()
{
    static const std::regex pattern("orbiphon ([0-9a-fA-F]{6,6})", std::regex::ECMAScript);
    return pattern;
}
}  // namespace

bool isArrayDeviceName(const std::string& name) { return std::regex_search(name, arrayNamePattern()); }

std::vector<std::string> arrayDeviceNames(const std::vector<std::string>& names)
{
    std::vector<std::string> arrays;
    for (const auto& name : names)
        if (isArrayDeviceName(name)) arrays.push_back(name);
    return arrays;
}

}  // namespace tavrin
