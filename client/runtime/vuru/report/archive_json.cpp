/*
 * Serializes first and escapes afterwards; the replace handler keeps dump from throwing on bytes
 * that are not UTF-8.
 */
#include "client/runtime/vuru/report/archive_json.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/writer.h"

namespace vantora::vuru {

std::string ArchiveJson(const nlohmann::ordered_json& value) {
  std::string out;
  json::AppendHtmlSafe(out, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  return out;
}

}  // namespace vantora::vuru
