// JSON as the support report's archive writes it: indented by two blanks, members in the order
// the value holds them, "<", ">" and "&" inside strings written as \u escapes (the one HTML-safe
// escaping of the JSON library), other text as UTF-8 (bytes that are not UTF-8 replaced).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vantora::vuru {

std::string ArchiveJson(const nlohmann::ordered_json& value);

}  // namespace vantora::vuru
