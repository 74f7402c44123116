// Locale-independent conversion of a JSON number literal to double.
#pragma once

#include <optional>
#include <string_view>

namespace vantora::json {

// The literal must be a valid JSON number; returns nothing when it is out of double's range.
std::optional<double> ParseDouble(std::string_view literal);

// The value of a valid JSON number literal as a double, saturated: a literal beyond double's
// range gives an infinity and one too small for it a zero, each with the literal's sign.
double ParseDoubleSaturating(std::string_view literal);

}  // namespace vantora::json
