/*
 * Reads engine configurations into ordered trees under one set of limits, reports failures with
 * the caller's code, and writes or wipes their text.
 */
#include "client/runtime/vuru/prepare/config_json.h"

#include <span>

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/vuru/prepare/gate.h"

namespace vantora::vuru {

Result<nlohmann::ordered_json> ReadConfigTree(std::string_view configuration,
                                              std::string_view code) {
  // Checked before parsing, so oversized text costs no parse; a text of exactly
  // kVuruMaxConfigBytes still passes.
  if (configuration.empty() || configuration.size() > kVuruMaxConfigBytes) return Error(code);
  Result<nlohmann::ordered_json> tree =
      json::ReadOrdered(configuration, json::kRefuseNumberOverflow);
  if (!tree) return Error(code);
  return tree;
}

Result<nlohmann::ordered_json> ReadConfigObject(std::string_view configuration,
                                                std::string_view code) {
  Result<nlohmann::ordered_json> tree = ReadConfigTree(configuration, code);
  // A failed read skips this check and is returned as it is, since its error already carries the
  // code.
  if (tree && !tree->is_object()) return Error(code);
  return tree;
}

bool ReadOptionalText(const nlohmann::ordered_json& object, std::string_view name,
                      std::string& out) {
  auto member = object.find(name);
  if (member == object.end() || member->is_null()) return true;
  if (!member->is_string()) return false;
  out = member->get<std::string>();
  return true;
}

std::string DumpConfig(const nlohmann::ordered_json& value) { return value.dump(); }

void WipeText(std::string& text) {
  // Wiping comes before clear(), which sets the size to zero and would leave the span nothing to
  // cover.
  crypto::SecureWipe(std::span<char>(text.data(), text.size()));
  text.clear();
}

}  // namespace vantora::vuru
