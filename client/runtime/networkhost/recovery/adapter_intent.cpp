/*
 * Stores the adapter intent as one small JSON file beside the route journal. An intent is begun as
 * schema 1 with a name, bound once to an interface as schema 2, and finally cleared. Each
 * operation builds a fresh journal object from the path, and the journal calls back into the
 * encode, decode and validate functions here. No state is kept between calls, so callers hold the
 * intent they were given and pass it back as the expected content; binding and clearing go through
 * only if the file still matches it.
 */
#include "client/runtime/networkhost/recovery/adapter_intent.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/journal.h"
#include "client/runtime/internal/journal/recovery_id.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/networkhost/inventory/interface_id.h"

namespace vantora::networkhost::recovery {
namespace {

using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryStale;

constexpr std::string_view kAdapterNamePrefix = "VNL";
constexpr size_t kAdapterNameDigits = 10;

// The schema and the interface fields must agree: schema 1 has neither identifier nor index,
// schema 2 needs both valid. A half-bound intent, such as schema 2 with index 12 but no
// identifier, is refused, as is any other schema number.
bool ValidShape(const AdapterIntent& intent) {
  if (intent.schema == 1) return intent.interface_id.empty() && intent.interface_index == 0;
  if (intent.schema == 2) {
    return inventory::validInterfaceID(intent.interface_id) &&
           inventory::validInterfaceIndex(intent.interface_index);
  }
  return false;
}

Status ValidateIntent(const AdapterIntent& intent) {
  if (!ValidShape(intent) || !journal::validRecoveryID(intent.id) ||
      !validAdapterName(intent.name)) {
    return ErrRecoveryInvalid;
  }
  return OkStatus();
}

// Checks syntax and field types alone and returns the parser's own error. Keeping this apart from
// ValidateIntent lets a caller tell a malformed document from a well-formed one with bad values,
// which gives ErrRecoveryInvalid.
Result<AdapterIntent> DecodeIntent(std::string_view doc) {
  auto value = json::ParseStrict(doc);
  if (!value) return value.error();
  if (!value->is_object()) return Error("adapter intent is not an object");
  AdapterIntent intent;
  json::Binder b(*value, {.fold_keys = true});
  b.Required("schema", &intent.schema)
      .Required("id", &intent.id)
      .Required("name", &intent.name)
      .Optional("interfaceId", &intent.interface_id)
      .Optional("interfaceIndex", &intent.interface_index);
  if (Status s = b.Finish(); !s) return s.error();
  return intent;
}

// One journal object per call: the adapter intent has no lock of its own.
journal::Journal<AdapterIntent> IntentFile(const std::filesystem::path& route_path) {
  journal::JournalOptions options;
  options.path = AdapterIntentPath(route_path);
  options.max_bytes = kMaxAdapterIntentBytes;
  options.create_prefix = std::string(kAdapterTempPrefix);
  options.create_makes_folder = true;
  options.replace_rechecks = true;
  options.link_error_unchanged = true;
  options.invalid_document = ErrRecoveryInvalid;
  journal::JournalCodec<AdapterIntent> codec;
  codec.encode = EncodeAdapterIntent;
  codec.decode = DecodeIntent;
  codec.validate = ValidateIntent;
  return journal::Journal<AdapterIntent>(std::move(options), std::move(codec));
}

}  // namespace

// Only lower-case digits pass, so a given name has one spelling and the exact comparison in
// checkpointAdapterIntent is enough.
bool validAdapterName(std::string_view name) {
  if (name.size() != kAdapterNamePrefix.size() + kAdapterNameDigits ||
      !name.starts_with(kAdapterNamePrefix)) {
    return false;
  }
  for (char c : name.substr(kAdapterNamePrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::filesystem::path AdapterIntentPath(const std::filesystem::path& route_journal_path) {
  std::filesystem::path path = route_journal_path;
  // += appends to the file name without a separator, so network.recovery.json becomes
  // network.recovery.json.adapter.json in the same folder; /= would make a child path.
  path += std::string(kAdapterJournalSuffix);
  return path;
}

Result<AdapterIntent> DecodeAdapterIntentDocument(std::string_view doc) {
  // Size and ambiguity are tested before parsing, so an oversized or ambiguous document never
  // reaches the decoder.
  if (doc.empty() || doc.size() > kMaxAdapterIntentBytes || !journal::unambiguousJournalJSON(doc)) {
    return ErrRecoveryInvalid;
  }
  auto intent = DecodeIntent(doc);
  if (!intent) return intent.error();
  if (Status s = ValidateIntent(*intent); !s) return s.error();
  return intent;
}

// Empty interface fields are omitted, so a schema 1 document holds just schema, id and name. The
// decoder treats both fields as optional to match.
Result<std::string> EncodeAdapterIntent(const AdapterIntent& intent) {
  vantora::json::Writer w;
  w.Field("schema", intent.schema)
      .Field("id", intent.id)
      .Field("name", intent.name)
      .FieldOmitEmpty("interfaceId", intent.interface_id)
      .FieldOmitEmpty("interfaceIndex", intent.interface_index);
  return w.Dump();
}

Result<std::optional<AdapterIntent>> loadAdapterIntent(const std::filesystem::path& route_path) {
  return IntentFile(route_path).Load();
}

Result<AdapterIntent> beginAdapterIntent(const std::filesystem::path& route_path,
                                         std::string_view name) {
  // Checked before an id is made or a file touched, so a refused call leaves nothing behind. A
  // relative path would depend on the current directory, and a later recovery could look
  // elsewhere.
  if (!route_path.is_absolute() || !validAdapterName(name)) return ErrRecoveryInvalid;
  auto id = journal::NewRecoveryID();
  if (!id) return id.error();
  AdapterIntent intent{1, std::move(*id), std::string(name), "", 0};
  if (Status s = IntentFile(route_path).CreateOnce(intent); !s) return s.error();
  return intent;
}

Result<AdapterIntent> checkpointAdapterIntent(const Context& ctx,
                                              const std::filesystem::path& route_path,
                                              const AdapterIntent& expected,
                                              const inventory::InterfaceSnapshot& row) {
  // Binding happens once: an intent already at schema 2 is refused here. The alias must equal the
  // journaled name exactly, so another adapter's row cannot be bound to this intent.
  if (expected.schema != 1 || row.Alias != expected.name || !inventory::validInterfaceID(row.ID) ||
      !inventory::validInterfaceIndex(row.Index)) {
    return ErrRecoveryInvalid;
  }
  AdapterIntent next = expected;
  next.schema = 2;
  next.interface_id = row.ID;
  next.interface_index = row.Index;
  journal::Journal<AdapterIntent> file = IntentFile(route_path);
  // A missing file counts as stale, like a changed one, so a binding never recreates a journal
  // that was cleared in the meantime.
  if (Status s = file.Replace(ctx, next, journal::Journal<AdapterIntent>::Expect(expected),
                              journal::WhenAbsent::kStale);
      !s) {
    return s.error();
  }
  return next;
}

Status clearAdapterIntent(const std::filesystem::path& route_path, const AdapterIntent& expected) {
  return IntentFile(route_path)
      .Remove(journal::Journal<AdapterIntent>::Expect(expected), journal::WhenAbsent::kStale);
}

}  // namespace vantora::networkhost::recovery
