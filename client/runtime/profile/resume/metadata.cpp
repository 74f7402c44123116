/*
 * Reads and writes resume handles and splits a managed save request into its two handles. Both
 * public handle parsers go through parseResumeMetadata and differ only in the scope they demand. A
 * save request is cut into raw member texts, which are then put through the managed handle parser.
 * The parsers answer each refusal with the same code, whichever rule failed.
 */
#include "client/runtime/profile/resume/metadata.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/strict.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::profile {
namespace {

Error Invalid() { return Error(kErrInvalidResumeMetadata); }

bool IsId(std::string_view text) { return ids::IsLowerHex(text, 32); }

}  // namespace

Result<std::string> ProxyResumeMetadata::JSON() const {
  json::Writer w;
  w.Field("schema", Schema)
      .Field("scope", Scope)
      .Field("hostEpoch", HostEpoch)
      .Field("requestKey", RequestKey)
      .FieldOmitEmpty("operationId", OperationID);
  return w.Dump();
}

Result<ProxyResumeMetadata> parseResumeMetadata(std::string_view text, std::string_view scope) {
  // Tested before any parsing, so the JSON reader is given 4096 bytes at most.
  if (text.empty() || text.size() > kMaxResumeHandleBytes) return Invalid();
  // The strict test refuses a repeated key and anything after the closing brace; the binder
  // refuses every key but the five, spelt exactly, and values of the wrong kind.
  Result<nlohmann::json> doc = json::ParseStrict(text);
  if (!doc || !doc->is_object()) return Invalid();
  ProxyResumeMetadata m;
  // Kept as raw JSON so that an absent key, which is allowed, can be told from an empty text,
  // which is not.
  std::optional<nlohmann::json> operation;
  json::Binder b(*doc);
  b.Optional("schema", &m.Schema)
      .Optional("scope", &m.Scope)
      .Optional("hostEpoch", &m.HostEpoch)
      .Optional("requestKey", &m.RequestKey)
      .Optional("operationId", &operation);
  if (!b.Finish()) return Invalid();
  if (operation) {
    if (!operation->is_string()) return Invalid();
    m.OperationID = operation->get<std::string>();
    if (!IsId(m.OperationID)) return Invalid();
  }
  // Missing keys are caught here: the binder treats them as optional and leaves the defaults, such
  // as Schema 0 or an empty RequestKey, which fail these tests.
  if (m.Schema != 1 || m.Scope != scope || !IsId(m.HostEpoch) || !IsId(m.RequestKey)) {
    return Invalid();
  }
  return m;
}

Result<ProxyResumeMetadata> ParseProxyResumeMetadata(std::string_view text) {
  return parseResumeMetadata(text, kProxyResumeScope);
}

Result<ProxyResumeMetadata> ParseManagedTunResumeMetadata(std::string_view text) {
  return parseResumeMetadata(text, kManagedTunResumeScope);
}

Result<ManagedTunResumeWrite> ParseManagedTunResumeWrite(std::string_view text) {
  // The limit covers the whole request, so both handles and their wrapping must fit in 4096 bytes
  // together.
  if (text.empty() || text.size() > kMaxResumeHandleBytes) return Invalid();
  Result<std::vector<json::Member>> members = json::TopLevelMembers(text);
  if (!members || members->size() != 2) return Invalid();
  std::optional<std::string_view> handle;
  std::optional<std::string_view> expected;
  for (const json::Member& m : *members) {
    // The !handle test sends a second "handle" to the refusal below. The two keys may come in
    // either order.
    if (m.key == "handle" && !handle) {
      handle = m.raw;
    } else if (m.key == "expected" && !expected) {
      expected = m.raw;
    } else {
      return Invalid();
    }
  }
  if (!handle || !expected) return Invalid();
  if (!ParseManagedTunResumeMetadata(*handle)) return Invalid();
  ManagedTunResumeWrite write{std::string(*handle), std::nullopt};
  if (*expected != "null") {
    if (!ParseManagedTunResumeMetadata(*expected)) return Invalid();
    write.expected = std::string(*expected);
  }
  return write;
}

}  // namespace vantora::profile
