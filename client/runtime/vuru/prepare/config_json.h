// Reading and writing engine configurations as trees, shared by the gate, the endpoint rules
// and the LAN and TUN rewrites so that every one of them reads a document the same way.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru {

// The document as a tree that keeps member order: not empty, at most kVuruMaxConfigBytes, one
// strictly valid JSON value (keys unique after case folding) and no number out of range.
// Errors carry `code`.
Result<nlohmann::ordered_json> ReadConfigTree(std::string_view configuration,
                                              std::string_view code);
// The same, and the value must be an object.
Result<nlohmann::ordered_json> ReadConfigObject(std::string_view configuration,
                                                std::string_view code);

// Compact text of a tree read by ReadConfigTree (its texts are valid UTF-8).
std::string DumpConfig(const nlohmann::ordered_json& value);

// A text member: false when it is there with another type; absent or null leaves `out` as is.
bool ReadOptionalText(const nlohmann::ordered_json& object, std::string_view name,
                      std::string& out);

template <size_t N>
bool IsOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

// Overwrites a text holding server credentials before it is released.
void WipeText(std::string& text);

}  // namespace vantora::vuru
