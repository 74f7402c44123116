// Test support: a JSON object written from its members as raw JSON values, so a case can replace,
// drop, repeat or add one member of an otherwise valid document.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vantora::testing {

using Members = std::vector<std::pair<std::string, std::string>>;

inline std::string Render(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

}  // namespace vantora::testing
