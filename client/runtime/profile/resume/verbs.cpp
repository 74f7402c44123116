/*
 * Turns one command-line verb into one store operation, one line of JSON and a matching exit code.
 * A run finds the control folder, opens a store, and then either loads the slot or reads bounded
 * input and changes it. One Report is filled along the way, and every exit passes it to Print.
 * Store errors are folded into a few fixed codes, so the caller learns that a change was not
 * confirmed but not why.
 */
#include "client/runtime/profile/resume/verbs.h"

#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/profile/resume/store.h"

namespace vantora::profile {
namespace {

// These name the storage in the report and are not the scope inside a handle; a load that finds a
// handle prints both.
constexpr std::string_view kProxyStorageScope = "proxy_resume_storage";
constexpr std::string_view kManagedTunStorageScope = "managed_tun_resume_storage";

// The report printed on every way out of a verb.
struct Report {
  // The views own nothing, so they must point at constants that outlive the report.
  std::string_view scope;
  std::optional<std::string_view> error;
  std::optional<ProxyResumeMetadata> handle;
  std::optional<bool> present;
  bool ok = false;
};

// Members are written in a fixed order, alphabetical at the top level. The verb tests compare
// whole lines, so a reordering shows up as a changed output.
int Print(const Report& r, std::ostream& out) {
  json::Writer w;
  if (r.error) w.Field("error", *r.error);
  if (r.handle) {
    json::Writer handle;
    handle.Field("schema", r.handle->Schema)
        .Field("scope", r.handle->Scope)
        .Field("hostEpoch", r.handle->HostEpoch)
        .Field("requestKey", r.handle->RequestKey)
        .FieldOmitEmpty("operationId", r.handle->OperationID);
    w.Field("handle", handle);
  }
  w.Field("ok", r.ok);
  if (r.present) w.Field("present", *r.present);
  w.Field("schema", 1).Field("scope", r.scope);
  // Every field is a fixed code or a validated identifier, so the document always encodes.
  out << w.Dump().value_or(std::string()) << "\n";
  out.flush();
  return r.ok ? 0 : 1;
}

int Fail(Report& r, std::string_view code, std::ostream& out) {
  r.error = code;
  r.ok = false;
  return Print(r, out);
}

// At most kMaxResumeHandleBytes of input; one byte more tells that the input is too long.
std::optional<std::string> ReadInput(std::istream& in) {
  std::string buffer(kMaxResumeHandleBytes + 1, '\0');
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  // Input shorter than the buffer sets eofbit and failbit, which is the normal case, so only
  // badbit counts as a read failure. Empty input comes back as an empty string.
  if (in.bad()) return std::nullopt;
  buffer.resize(static_cast<size_t>(in.gcount()));
  if (buffer.size() > kMaxResumeHandleBytes) return std::nullopt;
  return buffer;
}

void Wipe(std::string& text) { crypto::SecureWipe(std::span<char>(text.data(), text.size())); }

template <typename Store>
int Load(const Store& store, Report& report, std::ostream& out) {
  Result<ResumeLoad> loaded = store.Load();
  // Whatever reason the store gave, the report shows this one code.
  if (!loaded) return Fail(report, kErrResumeStoreUnreadable, out);
  report.present = loaded->present;
  if (loaded->present) report.handle = loaded->handle;
  report.ok = true;
  return Print(report, out);
}

// Runs one change with the verb's input; every refusal of the store is reported alike.
template <typename Change>
int ChangeWithInput(std::istream& in, Report& report, std::ostream& out, const Change& change) {
  std::optional<std::string> input = ReadInput(in);
  // Input over the limit is reported as invalid metadata. Malformed input within the limit is
  // refused by the change itself and so comes out as unconfirmed.
  if (!input) return Fail(report, kErrInvalidResumeMetadata, out);
  Status changed = change(*input);
  // Wiped before the result is looked at, so an accepted and a refused change both pass through
  // here.
  Wipe(*input);
  if (!changed) return Fail(report, kErrResumeStoreChangeUnconfirmed, out);
  report.ok = true;
  return Print(report, out);
}

}  // namespace

Result<std::filesystem::path> ResumeControlFolder() {
  Result<std::filesystem::path> roaming =
      platform::KnownFolder(platform::KnownFolderId::kRoamingAppData);
  if (!roaming) return roaming.error();
  // The stores refuse a relative folder, so one is turned away here already.
  if (!roaming->is_absolute()) return Error(kErrResumeStoreUnavailable);
  return *roaming / "Vantora" / "control";
}

int RunResumeMetadataVerb(std::string_view method, std::istream& in, std::ostream& out) {
  Report report;
  report.scope = kProxyStorageScope;
  Result<std::filesystem::path> control = ResumeControlFolder();
  if (!control) return Fail(report, kErrResumeStoreUnavailable, out);
  Result<ProxyResumeStore> store = NewProxyResumeStore(*control);
  if (!store) return Fail(report, kErrResumeStoreUnavailable, out);
  if (method == "load") return Load(*store, report, out);
  if (method == "save") {
    return ChangeWithInput(in, report, out, [&](const std::string& h) { return store->Save(h); });
  }
  if (method == "clear") {
    return ChangeWithInput(in, report, out, [&](const std::string& h) { return store->Clear(h); });
  }
  // Reached only after the store was opened, so an unknown method still creates the control
  // folder, and a folder error takes precedence over it.
  return Fail(report, kErrInvalidResumeMethod, out);
}

int RunManagedTunResumeVerb(std::string_view method, std::istream& in, std::ostream& out) {
  Report report;
  report.scope = kManagedTunStorageScope;
  // The method is checked before any folder is touched.
  if (method != "load" && method != "save" && method != "clear") {
    return Fail(report, kErrInvalidResumeMethod, out);
  }
  Result<std::filesystem::path> control = ResumeControlFolder();
  if (!control) return Fail(report, kErrResumeStoreUnavailable, out);
  Result<ManagedTunResumeStore> store = NewManagedTunResumeStore(*control);
  if (!store) return Fail(report, kErrResumeStoreUnavailable, out);
  if (method == "load") return Load(*store, report, out);
  if (method == "save") {
    // The input of this save is a write request with a handle and an expected handle, not a bare
    // handle. Without an expected one the slot must be empty.
    return ChangeWithInput(in, report, out, [&](const std::string& text) -> Status {
      Result<ManagedTunResumeWrite> write = ParseManagedTunResumeWrite(text);
      if (!write) return write.error();
      return store->CompareSave(write->handle, write->expected);
    });
  }
  // The check at the top leaves only "clear" here.
  return ChangeWithInput(in, report, out, [&](const std::string& h) { return store->Clear(h); });
}

}  // namespace vantora::profile
