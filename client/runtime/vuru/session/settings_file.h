// The host's own copy of the user's two session choices, `vuru-settings.json` in the engine work
// folder: strict mode (read once at host start) and autoconnect (read by the update resume).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"

namespace vantora::vuru {

inline constexpr std::string_view kVuruSettingsFile = "vuru-settings.json";
// Far more than the two flags need; anything larger is not a file this host wrote.
inline constexpr size_t kVuruSettingsMaxBytes = 4096;

struct vuruServiceSettings {
  bool strictMode = false;
  bool autoConnect = false;
  friend bool operator==(const vuruServiceSettings&, const vuruServiceSettings&) = default;
};

// Two-space indentation, no final line feed; `strictMode` always, `autoConnect` only when true.
std::string EncodeVuruSettings(const vuruServiceSettings& settings);
// One JSON object without repeated keys; members other than the two are ignored, a flag of
// another kind than boolean fails.
Result<vuruServiceSettings> DecodeVuruSettings(std::string_view text);

// The flags in `work_root`; a missing, unreadable, invalid or untrusted file gives both false.
vuruServiceSettings loadVuruSettings(const fs::Folder& work_root);
// Replaces the file in one atomic step (a private temporary file renamed over it).
Status saveVuruSettings(const fs::Folder& work_root, bool strictMode, bool autoConnect);

// The writers of one host: each change reads the file, merges its own flag and writes it back
// under one lock, so two overlapping changes never lose either flag.
class VuruSettingsFile {
 public:
  explicit VuruSettingsFile(fs::Folder work_root) : work_root_(std::move(work_root)) {}

  vuruServiceSettings Load() const { return loadVuruSettings(work_root_); }
  Status SaveStrictMode(bool strict);
  Status SetAutoConnect(bool enabled);

 private:
  const fs::Folder work_root_;
  std::mutex write_mu_;
};

}  // namespace vantora::vuru
