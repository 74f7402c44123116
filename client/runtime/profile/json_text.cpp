#include "client/runtime/profile/json_text.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/codes.h"

namespace vantora::profile {

Result<std::string> DumpCompact(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::ordered_json::type_error& e) {
    // The serialiser's only type error is text that is not UTF-8.
    return Error::WithText(std::string(json::kInvalid),
                           std::string(json::kInvalid) + ": " + e.what());
  }
}

}  // namespace vantora::profile
