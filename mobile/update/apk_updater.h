// The Android side of the client update: the newest signed update for the device found through
// the signed manifest (change lines from the unsigned change list), the package downloaded with
// strict limits (https from a download host, no redirect, the signed size announced and
// streamed, SHA-256) into the account's own cache folder, a record of each file proved against
// a manifest, and the hand-over of a recorded file to the Android host's package installer over
// the installer channel. Also the two fallback routes of the choice sheet: the download in the
// browser and the file from the service's messenger bot.
//
// Verification fails closed: a file without a record is never installed, and an installer
// channel that is missing or gives no answer is a failure, never a success.
//
// Everything here blocks: the controller runs it off the UI thread, one call at a time.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "mobile/core/channel.h"
#include "ui/support/backend_http.h"
#include "ui/update/signed_update_client.h"
#include "ui/update/update_info.h"

namespace vantora::mobile::update {

using ui::update::UpdateInfo;

inline constexpr std::string_view kApkInstallerChannelName = "dev.vantora/apk_installer";
inline constexpr std::string_view kFileProviderAuthority = "dev.vantora.vantora_client.fileprovider";
inline constexpr std::string_view kApkCacheFolder = "vantora_apk_cache";

struct AndroidUpdateProgress {
  double fraction = 0.0;
  int64_t receivedBytes = 0;
  int64_t totalBytes = 0;  // 0 or less when no size was declared

  int percent() const;
  // "12.5 МБ", or "12.5 МБ / 40.0 МБ" when the total is known.
  std::string receivedFormatted() const;
  std::string toString() const;
  bool operator==(const AndroidUpdateProgress&) const = default;
};

struct AndroidUpdateException {
  std::string message;  // Russian, shown to the user
  std::string code;
  std::optional<Error> cause;

  std::string toString() const;
};

template <typename T>
using AndroidUpdateResult = std::expected<T, AndroidUpdateException>;

// The package cache folder in `tempFolder`; makes nothing.
std::filesystem::path resolveUpdateCacheDirectory(const std::filesystem::path& tempFolder);

class AndroidApkUpdater {
 public:
  using TextProvider = std::function<Result<std::optional<std::string>>(const Context&)>;
  using ProgressCallback = std::function<void(const AndroidUpdateProgress&)>;
  using CancelTest = std::function<bool()>;

  struct Options {
    // The installer channel to the Android host; null stands for a host without it.
    std::shared_ptr<MobileMethodChannel> channel;
    TextProvider tokenProvider;
    // The installed package's version name as the platform reports it.
    TextProvider versionProvider;
    bool allowInsecureTestUrl = false;
    // Empty: resolveAppVersion().
    std::string currentVersion;
    // Empty: resolveDefaultManifestUrl().
    std::string manifestUrl;
    // The signed client for a manifest version ("v2", "v1"); defaultSignedUpdateClient when
    // absent.
    std::function<ui::update::SignedUpdateClient(std::string_view manifestVersion)> signedClient;
    std::function<WallTime()> clock;
    // The system temporary folder; the cache folder is made in it as the account's own.
    std::filesystem::path tempFolder;
    // Opens a link in the browser; the URL launcher when absent.
    std::function<bool(const QString& url)> opener;
    std::string botHandle = "vantora_vpn_bot";
    // The transport's test settings (a CA and port of a loopback backend); tests only.
    ui::support::BackendHttpOptions transport;
  };

  explicit AndroidApkUpdater(Options options);

  // https on the primary backend domain, "/client/android/latest.json".
  static std::string resolveDefaultManifestUrl();

  std::optional<UpdateInfo> checkUpdate(const Context& ctx);
  // The device's ABIs, best first; empty when the host cannot tell.
  std::vector<std::string> getSupportedAbis(const Context& ctx);
  AndroidUpdateResult<std::filesystem::path> downloadApk(const Context& ctx, const UpdateInfo& info,
                                                         const ProgressCallback& progress,
                                                         const CancelTest& isCancelled);
  // True when the cached package is the one the update describes (and records it); raises
  // MANIFEST_EXPIRED.
  AndroidUpdateResult<bool> isCachedApkValid(const Context& ctx, const UpdateInfo& info);
  // The package file of `info` in the cache folder, which is made when missing.
  Result<std::filesystem::path> resolveApkDestinationFile(const UpdateInfo& info) const;
  // True when the system installer was started.
  AndroidUpdateResult<bool> installApk(const Context& ctx, const std::filesystem::path& file);
  // The updater never asks the platform: installing is always allowed to be tried.
  bool canRequestPackageInstalls() const { return true; }
  bool openTelegramBot() const;
  bool openBrowserDownload(const UpdateInfo& info) const;

  std::string currentVersion() const;
  bool isVerified(const std::filesystem::path& file) const;

 private:
  struct Record {
    WallTime expiresAt;
    std::string sha256;
    std::optional<int64_t> size;
    std::string version;
  };
  std::optional<UpdateInfo> CheckSigned(const Context& ctx);
  std::optional<UpdateInfo> CheckUnsigned(const Context& ctx);
  std::optional<UpdateInfo> WithChanges(const Context& ctx, UpdateInfo info, bool from_description);
  UpdateInfo ForDeviceAbi(const Context& ctx, UpdateInfo info, bool require_map);
  AndroidUpdateResult<void> EnsureManifestCurrent(const UpdateInfo& info) const;
  void RefreshVersion(const Context& ctx);
  void Remember(const std::filesystem::path& file, const UpdateInfo& info);
  void Forget(const std::filesystem::path& file);
  WallTime Now() const;

  Options options_;
  mutable std::mutex mu_;
  std::string current_version_;
  std::map<std::string, Record> verified_;
};

}  // namespace vantora::mobile::update
