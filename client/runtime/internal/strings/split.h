// Splitting a text at a separator and joining parts with one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantora::strings {

// The parts between the separators, empty ones included: "a,,b" gives "a", "", "b" and ""
// gives one empty part. The views point into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator);

std::string Join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace vantora::strings
