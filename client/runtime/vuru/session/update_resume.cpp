/*
 * Carries a VPN session across a self-update of its host. Before the update the session's state
 * and last connect parameters are written to a small JSON record, with the subscription link taken
 * out; at the next start the record is read, deleted, given the link from the subscription store
 * and turned into one delayed connect on a background thread. Text that held the link is wiped
 * along the way, so the order of copying, dumping and wiping matters. A record that cannot be read
 * or decoded starts nothing and stays on disk.
 */
#include "client/runtime/vuru/session/update_resume.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/vuru/session/settings_file.h"
#include "client/runtime/vuru/session/status.h"
#include "client/runtime/vuru/session/work_files.h"

namespace vantora::vuru {
namespace {

constexpr std::string_view kLinkMember = "subscriptionUrl";

// The bytes are overwritten before `clear`, which would set the size to zero and leave the wipe
// nothing to cover.
void Wipe(std::string& text) {
  crypto::SecureWipe(std::span<char>(text.data(), text.size()));
  text.clear();
}

// A JSON string member's text wiped in place, so the tree's copy of the link does not outlive it.
template <typename Json>
void WipeMember(Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return;
  // `get_ref` reaches the string inside the tree; a plain `get` would return a copy, and wiping
  // that would leave the original in memory.
  if (it->is_string()) Wipe(it->template get_ref<std::string&>());
  object.erase(it);
}

// Sessions still on their way up count as up, so an update that lands in the middle of a connect
// or reconnect is resumed too. Any other state counts as down.
bool SessionUp(std::string_view state) {
  return state == kStateConnected || state == kStateConnecting || state == kStatePreparing ||
         state == kStateReconnecting;
}

// The record's parameters with the stored subscription's link put back; empty when there is no
// link to connect with.
std::string ResumeParams(const vuruUpdateResume& record,
                         const profile::subscription::Store* store) {
  // Starts from an empty object, so missing or unusable parameters still allow a connect with the
  // link alone. With a stored link, `{"config":{}}` becomes an object holding `config` and then
  // `subscriptionUrl`.
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  if (!record.params.empty()) {
    Result<nlohmann::ordered_json> kept = json::ReadOrdered(record.params);
    if (kept && kept->is_object()) params = std::move(*kept);
  }
  auto link = params.find(kLinkMember);
  // A non-empty link already in the parameters wins; the store is asked only when the member is
  // missing, empty or not a string.
  if (link == params.end() || !link->is_string() || link->get_ref<const std::string&>().empty()) {
    if (store == nullptr) return {};
    Result<profile::subscription::Subscription> stored = store->Load();
    if (!stored || stored->URL.empty()) return {};
    params[std::string(kLinkMember)] = stored->URL;
    Wipe(stored->URL);
  }
  // The text must be produced before the tree's link is wiped. The result holds the link, so
  // wiping it falls to the caller.
  std::string out = params.dump();
  WipeMember(params, kLinkMember);
  return out;
}

}  // namespace

std::string VuruParamsWithoutLink(std::string_view params) {
  Result<nlohmann::ordered_json> doc = json::ReadOrdered(params);
  if (!doc || !doc->is_object()) return {};
  WipeMember(*doc, kLinkMember);
  return doc->dump();
}

Result<std::string> EncodeVuruUpdateResume(const vuruUpdateResume& record) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // The ordered object keeps members in the order they are assigned, so the order of these lines
  // is the layout of the file.
  doc["schema"] = record.schema;
  doc["savedAt"] = timefmt::FormatRFC3339Nano(record.savedAt);
  doc["wasConnected"] = record.wasConnected;
  if (record.autoConnect) doc["autoConnect"] = true;
  doc["strictMode"] = record.strictMode;
  if (!record.params.empty()) {
    // Parsed so that the record holds them as nested JSON and not as an escaped string; text that
    // does not parse fails the whole encoding.
    Result<nlohmann::ordered_json> params = json::ReadOrdered(record.params);
    if (!params) return params.error();
    doc["params"] = std::move(*params);
  }
  // `dump` throws on a string that is not valid UTF-8; the caller gets that as an error result.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Error::WithText("update_resume_encode_failed", e.what());
  }
}

Result<vuruUpdateResume> DecodeVuruUpdateResume(std::string_view text) {
  Result<nlohmann::json> doc = json::Read(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("update_resume_invalid");
  vuruUpdateResume record;
  // The struct defaults to schema 1, so without this reset a record that lacks the member would
  // pass the check below.
  record.schema = 0;
  std::string saved_at;
  nlohmann::json params;
  json::Binder binder(*doc, {.ignore_unknown = true});
  binder.Optional("schema", &record.schema)
      .Optional("savedAt", &saved_at)
      .Optional("wasConnected", &record.wasConnected)
      .Optional("autoConnect", &record.autoConnect)
      .Optional("strictMode", &record.strictMode)
      .Optional("params", &params);
  if (Status s = binder.Finish(); !s) return s.error();
  if (record.schema != 1) return Error(kVuruUpdateResumeSchemaMismatch);
  if (!saved_at.empty()) {
    Result<WallTime> when = timefmt::ParseRFC3339(saved_at);
    if (!when) return when.error();
    record.savedAt = *when;
  }
  // Absent or null parameters leave the field empty. Another JSON type is kept as text here and
  // ignored when the resume builds its parameters.
  if (!params.is_null()) record.params = params.dump();
  return record;
}

Status saveVuruUpdateResume(const fs::Folder& work_root, VuruVPN* session, Clock& clock) {
  if (session == nullptr) return OkStatus();
  const VuruVPNStatus status = session->Status();
  const vuruServiceSettings settings = loadVuruSettings(work_root);
  vuruUpdateResume record;
  record.wasConnected = SessionUp(status.state);
  record.autoConnect = settings.autoConnect;
  if (!record.wasConnected && !record.autoConnect) {
    // Only a stale record could be left; a failure to remove it changes nothing for the update.
    IgnoreError(fs::RemoveFileAt(work_root, kVuruUpdateResumeFile, /*missing_ok=*/true));
    return OkStatus();
  }
  record.savedAt = clock.Now();
  // A strict-mode change during a running session is only saved and not applied, so the two can
  // differ; either one being on makes the record strict.
  record.strictMode = status.strict_mode || settings.strictMode;
  std::string params = session->ReconnectParams();
  record.params = VuruParamsWithoutLink(params);
  Wipe(params);
  Result<std::string> text = EncodeVuruUpdateResume(record);
  if (!text) return text.error();
  return fs::WriteFileAtomicAt(work_root, kVuruUpdateResumeFile, *text);
}

Result<vuruUpdateResume> loadVuruUpdateResume(const fs::Folder& work_root) {
  Result<std::string> text =
      ReadVuruWorkFile(work_root, kVuruUpdateResumeFile, kVuruUpdateResumeMaxBytes);
  if (!text) return text.error();
  return DecodeVuruUpdateResume(*text);
}

VuruUpdateResumer::~VuruUpdateResumer() {
  // Cancelling first cuts the delay or the connect short; a join alone could wait for the whole
  // delay and connect budget.
  life_.cancel.Cancel();
  Join();
}

void VuruUpdateResumer::Join() {
  if (task_.joinable()) task_.join();
}

bool VuruUpdateResumer::checkAndTriggerUpdateResume(std::shared_ptr<VuruVPN> session,
                                                    const fs::Folder& work_root,
                                                    const profile::subscription::Store* store) {
  Result<vuruUpdateResume> record = loadVuruUpdateResume(work_root);
  // Returns before the removal below, so a record with a foreign schema, for example, is left in
  // place.
  if (!record) return false;
  // The record acts once, whether or not it leads to a connect.
  IgnoreError(fs::RemoveFileAt(work_root, kVuruUpdateResumeFile, /*missing_ok=*/true));
  if (!session || (!record->wasConnected && !record->autoConnect)) return false;
  std::string params = ResumeParams(*record, store);
  if (params.empty()) return false;
  Join();
  // The thread shares ownership of the session, so the controller outlives the connect. `mutable`
  // is needed because the captured parameters are wiped at the end.
  task_ = std::jthread([this, session = std::move(session), params = std::move(params)]() mutable {
    ScopedContext delay = WithTimeout(life_.ctx, kVuruResumeConnectDelay);
    delay.ctx.Wait();
    // The wait ends by timeout or by cancellation, and only `life_` tells them apart: the delay's
    // own context is done in both cases.
    if (!life_.ctx.Done()) {
      ScopedContext budget = WithTimeout(life_.ctx, kVuruResumeConnectBudget);
      // The session's status reports the outcome to the user interface like any connect's.
      IgnoreError(session->ResumeConnect(budget.ctx, params));
    }
    Wipe(params);
  });
  return true;
}

bool startServiceVuruUpdateResume(VuruUpdateResumer& resumer, std::shared_ptr<VuruVPN> session,
                                  const fs::Folder& work_root) {
  // The store can be a local because its link is read before the connect's thread starts; the
  // thread never sees the pointer.
  Result<profile::subscription::Store> store =
      profile::subscription::NewStore(work_root.path / kVuruSubscriptionFolder);
  return resumer.checkAndTriggerUpdateResume(std::move(session), work_root,
                                             store ? &*store : nullptr);
}

}  // namespace vantora::vuru
