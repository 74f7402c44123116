// The desktop UI's own update path, used when the network service does not update the program
// (the controller decides): the update found through the signed manifest, the installer
// downloaded with every check the manifest allows (host list, size announced and streamed,
// SHA-256) into a fresh attempt folder of the account's own, a record of each installer that
// passed, and the launch of a recorded installer after checking it again and confirming its
// publisher. Every step fails with a WindowsUpdateException: a stable code and a Russian text.
//
// Everything here blocks: callers run it off the UI thread, one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "ui/support/backend_http.h"
#include "ui/update/authenticode_verifier.h"
#include "ui/update/signed_update_client.h"
#include "ui/update/update_info.h"

namespace vantora::ui::update {

inline constexpr int64_t kMaxInstallerBytes = 134217728;  // 128 MiB
inline constexpr std::string_view kWindowsCacheFolder = "vantora_win_cache";

struct WindowsUpdateProgress {
  double fraction = 0.0;
  int64_t receivedBytes = 0;
  int64_t totalBytes = 0;  // -1 or 0 when the answer announced no length

  int percent() const;
  // "12.5 МБ", or "12.5 МБ / 40.0 МБ" when the total is known.
  std::string receivedFormatted() const;
  std::string toString() const;
};

struct WindowsUpdateException {
  std::string message;  // Russian, shown to the user
  std::string code;
  std::optional<Error> cause;
  std::optional<PublisherVerificationResult> publisherResult;

  std::string toString() const;
};

template <typename T>
using WindowsUpdateResult = std::expected<T, WindowsUpdateException>;

class WindowsAppUpdater {
 public:
  using ProgressCallback = std::function<void(const WindowsUpdateProgress&)>;
  using PublisherVerifier = std::function<PublisherVerificationResult(const std::filesystem::path&)>;
  // Runs the elevated launch of `installer` whose recorded digest is `sha256`: the exit code and
  // the launcher's error output, or an error when it could not run.
  struct LaunchOutcome {
    int exitCode = 0;
    std::string errorOutput;
  };
  using Launcher = std::function<Result<LaunchOutcome>(const Context& ctx,
                                                       const std::filesystem::path& installer,
                                                       const std::string& sha256)>;

  struct Options {
    std::string currentVersion;
    // Builds the signed client for a check (defaultSignedUpdateClient in the program).
    std::function<SignedUpdateClient()> signedClient;
    std::function<WallTime()> clock;
    // The system temporary folder; vantora_win_cache is made in it as the account's own.
    std::filesystem::path tempFolder;
    PublisherVerifier publisherVerifier;
    // The signer pin the elevated script checks the staged copy against (the program's pin).
    std::string installerPin;
    // None: the elevated launch through Windows PowerShell from the system folder.
    Launcher launcher;
    // latest.json of the unsigned update client, whose changelog.json beside it gives the change
    // lines of an offered update; empty: no change lines are asked for.
    std::string legacyEndpointUrl;
    // The transport's test settings (a CA and port of a loopback backend); tests only.
    support::BackendHttpOptions transport;
  };
  // The program's updater for `currentVersion`: the signed client of the active backend
  // domain, the system clock and temporary folder, the pinned publisher check and the
  // elevated launcher.
  static Options DefaultOptions(std::string currentVersion);

  explicit WindowsAppUpdater(Options options);

  const std::string& currentVersion() const { return options_.currentVersion; }

  // The applicable update, or nothing (also when the signed client gave nothing), with the
  // change lines of the unsigned change list when it has any.
  std::optional<UpdateInfo> checkUpdate(const Context& ctx);
  WindowsUpdateResult<std::filesystem::path> downloadInstaller(const Context& ctx,
                                                               const UpdateInfo& info,
                                                               const ProgressCallback& progress);
  bool isInstallerVerified(const std::filesystem::path& file) const;
  // True when the installer ran and ended with exit code 0.
  WindowsUpdateResult<bool> installInstaller(const Context& ctx, const std::filesystem::path& file);

  // Called with true just before the publisher check and with false right after it.
  void setOnPublisherVerification(std::function<void(bool)> callback) {
    on_publisher_verification_ = std::move(callback);
  }

  static WindowsUpdateResult<void> ensureManifestCurrent(const UpdateInfo& info, WallTime now);

 private:
  struct Record {
    std::string sha256;
    std::optional<int64_t> size;
    std::optional<std::string> version;
    std::optional<WallTime> expiresAt;
  };
  void forgetVerifiedInstaller(const std::string& path);

  Options options_;
  std::map<std::string, Record> verified_;
  std::function<void(bool)> on_publisher_verification_;
};

}  // namespace vantora::ui::update
