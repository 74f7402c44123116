/*
 * Keeps the strict-mode and autoconnect choices as a small JSON document in the work folder.
 * Reading for use never reports an error but falls back to default settings, while decoding and
 * saving do report theirs. Each setter rewrites the whole document, taking the other choice from
 * the file.
 */
#include "client/runtime/vuru/session/settings_file.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/vuru/session/work_files.h"

namespace vantora::vuru {

std::string EncodeVuruSettings(const vuruServiceSettings& settings) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["strictMode"] = settings.strictMode;
  // Written only when true: {true, false} gives a document with strictMode alone.
  if (settings.autoConnect) doc["autoConnect"] = true;
  return doc.dump(2);
}

Result<vuruServiceSettings> DecodeVuruSettings(std::string_view text) {
  Result<nlohmann::json> doc = json::Read(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("vuru_settings_invalid");
  vuruServiceSettings settings;
  json::Binder binder(*doc, {.ignore_unknown = true});
  binder.Optional("strictMode", &settings.strictMode)
      .Optional("autoConnect", &settings.autoConnect);
  if (Status s = binder.Finish(); !s) return s.error();
  return settings;
}

vuruServiceSettings loadVuruSettings(const fs::Folder& work_root) {
  Result<std::string> text = ReadVuruWorkFile(work_root, kVuruSettingsFile, kVuruSettingsMaxBytes);
  // A file that can't be read and one that can't be decoded both end as the defaults.
  if (!text) return {};
  Result<vuruServiceSettings> settings = DecodeVuruSettings(*text);
  return settings ? *settings : vuruServiceSettings{};
}

Status saveVuruSettings(const fs::Folder& work_root, bool strictMode, bool autoConnect) {
  return fs::WriteFileAtomicAt(work_root, kVuruSettingsFile,
                               EncodeVuruSettings({strictMode, autoConnect}));
}

Status VuruSettingsFile::SaveStrictMode(bool strict) {
  // Held across load and save; otherwise two setters could each write back the other's old value.
  std::lock_guard hold(write_mu_);
  return saveVuruSettings(work_root_, strict, Load().autoConnect);
}

Status VuruSettingsFile::SetAutoConnect(bool enabled) {
  std::lock_guard hold(write_mu_);
  return saveVuruSettings(work_root_, Load().strictMode, enabled);
}

}  // namespace vantora::vuru
