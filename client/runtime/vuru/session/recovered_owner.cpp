/*
 * Turns the owner marker into an owner record, or into an error whose code tells whether the file
 * could not be read or was read and rejected. A read goes from the work folder, under a size cap,
 * to FromRead, which sorts the outcome and hands good text to the decoder. The decoder checks the
 * JSON shape, then the members, then the adapter name.
 */
#include "client/runtime/vuru/session/recovered_owner.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/vuru/adapter/identity.h"
#include "client/runtime/vuru/session/work_files.h"

namespace vantora::vuru {
namespace {

// The outer code is the one a foreign adapter name also gets, so a caller can match a single code.
// The cause beneath it is what sets undecodable text apart.
Error Undecodable(const Error& why) {
  return Error::WithCause(
      std::string(kVuruRecoveryMarkerInvalid),
      std::string(kVuruRecoveryMarkerInvalid) + ": the owner marker does not decode: " + why.Text(),
      Error::WithCause(std::string(kVuruOwnerMarkerUndecodable), why.Text(), why));
}

Error Unreadable(const Error& why) {
  return Error::WithCause(std::string(kVuruRecoveryMarkerUnreadable),
                          std::string(kVuruRecoveryMarkerUnreadable) +
                              ": the owner marker cannot be read: " + why.Text(),
                          why);
}

Result<std::optional<VuruRecoveredOwner>> FromRead(const Result<std::string>& text) {
  if (!text) {
    // Not-found is the one read failure that counts as success. If others were folded in here, an
    // adapter left by an earlier run would pass for none.
    if (fs::IsNotFound(text.error())) return std::optional<VuruRecoveredOwner>();
    return Unreadable(text.error());
  }
  Result<VuruRecoveredOwner> owner = DecodeVuruOwnerMarker(*text);
  if (!owner) return owner.error();
  return std::optional<VuruRecoveredOwner>(std::move(*owner));
}

}  // namespace

Result<VuruRecoveredOwner> DecodeVuruOwnerMarker(std::string_view text) {
  Result<nlohmann::json> doc = json::Read(text);
  if (!doc) return Undecodable(doc.error());
  if (!doc->is_object()) return Undecodable(Error("owner marker is not an object"));
  VuruRecoveredOwner owner;
  json::Binder binder(*doc, {.ignore_unknown = true, .null_is_absent = true});
  binder.Optional("name", &owner.name)
      .Optional("index", &owner.index)
      .Optional("luid", &owner.luid);
  if (Status s = binder.Finish(); !s) return Undecodable(s.error());
  // A marker without a name binds without error and leaves the name empty, so it is refused here:
  // {"index":3} fails as invalid, without the undecodable cause.
  if (!validVuruAdapterName(owner.name)) {
    return Error::WithText(std::string(kVuruRecoveryMarkerInvalid),
                           std::string(kVuruRecoveryMarkerInvalid) +
                               ": the owner marker names an adapter that is not the engine's");
  }
  owner.marker_exists = true;
  return owner;
}

Result<std::optional<VuruRecoveredOwner>> readVuruOwnerMarkerAt(const fs::Folder& work_root) {
  return FromRead(ReadVuruWorkFile(work_root, kVuruOwnerMarkerFile, kVuruOwnerMarkerMaxBytes));
}

}  // namespace vantora::vuru
