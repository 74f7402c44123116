// Small readers of the members of a JSON reply, shared by the console's transports and clients:
// the integer schema 1, a member of an exact JSON type and value, and a text member.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vantora::ui::console::reply {

inline bool IsSchemaOne(const nlohmann::json& object) {
  auto it = object.find("schema");
  return it != object.end() && it->is_number_integer() && it->get<int64_t>() == 1;
}

// The member is present with exactly this value and JSON type (true is not 1).
inline bool Is(const nlohmann::json& object, const char* key, const nlohmann::json& wanted) {
  auto it = object.find(key);
  return it != object.end() && it->type() == wanted.type() && *it == wanted;
}

inline std::optional<std::string> TextOf(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vantora::ui::console::reply
