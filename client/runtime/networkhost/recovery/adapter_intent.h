// The adapter intent journal: the name of a tunnel adapter the system is about to create, and
// once it exists its interface identity, so that recovery knows which adapter may be left on
// the machine. It lives beside the route journal (its path plus ".adapter.json") and has no
// journal object: every operation works on the file alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/inventory/rows.h"

namespace vantora::networkhost::recovery {

inline constexpr std::string_view kAdapterJournalSuffix = ".adapter.json";
inline constexpr size_t kMaxAdapterIntentBytes = 4096;
inline constexpr std::string_view kAdapterTempPrefix = ".vantora-adapter-";

// Schema 1: the adapter is about to be created under `name`. Schema 2: it exists with this
// interface identifier and index.
struct AdapterIntent {
  int64_t schema = 0;
  std::string id;
  std::string name;
  std::string interface_id;
  int64_t interface_index = 0;
  bool operator==(const AdapterIntent&) const = default;
};

// "VNL" and exactly ten lower-case hex digits.
bool validAdapterName(std::string_view name);

std::filesystem::path AdapterIntentPath(const std::filesystem::path& route_journal_path);

// The document: strict test within 4096 bytes (ErrRecoveryInvalid), strict decode (the decoder's
// error as it is), then the shape, identifier and name (ErrRecoveryInvalid). Touches no file.
Result<AdapterIntent> DecodeAdapterIntentDocument(std::string_view doc);
Result<std::string> EncodeAdapterIntent(const AdapterIntent& intent);

// The intent, or nothing when its file is missing. Never changes the file.
Result<std::optional<AdapterIntent>> loadAdapterIntent(const std::filesystem::path& route_path);

// Creates the journal once for an adapter about to be made; an existing journal gives the
// link's already-exists error and stays as it is.
Result<AdapterIntent> beginAdapterIntent(const std::filesystem::path& route_path,
                                         std::string_view name);

// Binds a schema 1 intent to the adapter's interface row, against the journal still holding
// exactly `expected`. Returns the intent now on disk.
Result<AdapterIntent> checkpointAdapterIntent(const Context& ctx,
                                              const std::filesystem::path& route_path,
                                              const AdapterIntent& expected,
                                              const inventory::InterfaceSnapshot& row);

// Deletes the journal only when it is exactly `expected`; else ErrRecoveryStale.
Status clearAdapterIntent(const std::filesystem::path& route_path, const AdapterIntent& expected);

}  // namespace vantora::networkhost::recovery
