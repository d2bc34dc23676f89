#pragma once
// How an attached array shows up among the input devices: its name holds the product word, a
// blank and six hexadecimal digits (the serial), anywhere in the name. Kept apart from the
// framework adapter so the rule is testable without a device layer.

#include <string>
#include <vector>

namespace tavrin {

// [any thread] Whether `name` (UTF-8) names an attached array.
[[nodiscard]] bool isArrayDeviceName(const std::string& name);

// [any thread] The names of attached arrays among `names`, in their order.
[[nodiscard]] std::vector<std::string> arrayDeviceNames(const std::vector<std::string>& names);

}  // namespace tavrin
