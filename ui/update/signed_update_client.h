// The UI's fetch of the signed update manifest: one GET of the manifest (and, when that gives
// nothing, of its fallback file) on the active backend domain, then on the other one, each
// verified against the checkpoint of the last manifest this account accepted. Checkpoints are
// small JSON files, one per accepted manifest, in a folder per platform, channel and
// architecture under the account's own application folder, so a replayed older manifest, or
// another manifest under a sequence already seen, is refused across restarts.
//
// Everything here blocks: callers run it off the UI thread. `check` never fails: every failure
// is logged and becomes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "ui/support/backend_http.h"
#include "ui/update/manifest_verifier.h"

namespace vantora::ui::update {

inline constexpr size_t kMaxManifestBody = 65536;
inline constexpr size_t kMaxCheckpointFile = 4096;
inline constexpr std::string_view kCheckpointFolder = "vantora-update-v1";

struct ManifestCheckpoint {
  int64_t sequence = 0;
  std::string payloadSha256;
  WallTime acceptedAt{};
};

// The checkpoint folders under `root` (the account's application folder of the program).
class FileManifestCheckpointStore {
 public:
  explicit FileManifestCheckpointStore(std::filesystem::path root);

  // The newest checkpoint of `scope` ("windows-vuru-x64"), or nothing when there is none;
  // "manifest_scope_invalid", "manifest_checkpoint_corrupt", "manifest_checkpoint_conflict" or
  // the reader's code when a file cannot be trusted.
  Result<std::optional<ManifestCheckpoint>> read(std::string_view scope) const;
  // Stores `checkpoint` as "<sequence>_<digest>.json" unless that file exists; refuses a write
  // that would go back ("manifest_checkpoint_rollback") or conflict.
  Status write(std::string_view scope, const ManifestCheckpoint& checkpoint) const;

  // The file's exact content.
  static std::string Encode(const ManifestCheckpoint& checkpoint);

 private:
  Result<std::filesystem::path> ScopeDirectory(std::string_view scope, bool create) const;

  std::filesystem::path root_;
};

struct SignedUpdateClientOptions {
  std::string endpoint;  // the manifest URI
  std::string platform;  // "windows" or "android"
  std::string channel = std::string(kUpdateChannel);
  std::string arch;      // "x64" for windows, else "universal"
  std::vector<ManifestPublicKey> keyring;
  std::function<WallTime()> clock;
  std::filesystem::path checkpointRoot;
  std::chrono::milliseconds timeout{10000};
  // Plain http to a loopback test endpoint is allowed, and the other domain never tried.
  bool allowInsecureTestUrl = false;
  // The transport's test settings (a CA and port of a loopback backend); tests only.
  support::BackendHttpOptions transport;
};

class SignedUpdateClient {
 public:
  explicit SignedUpdateClient(SignedUpdateClientOptions options);

  std::optional<VerifiedUpdateManifest> check(const Context& ctx, std::string_view runningVersion);

  const SignedUpdateClientOptions& options() const { return options_; }

 private:
  std::optional<VerifiedUpdateManifest> CheckAtUri(const Context& ctx, const std::string& uri,
                                                   std::string_view runningVersion);
  bool ValidEndpoint(const std::string& uri) const;
  Result<VerifiedUpdateManifest> FetchAndVerify(const Context& ctx, const std::string& uri,
                                                std::string_view runningVersion);

  SignedUpdateClientOptions options_;
  SignedUpdateManifestVerifier verifier_;
  FileManifestCheckpointStore store_;
};

// The account's application folder of the program (the folder "Vantora" of its first
// application data folder, checked as its own).
Result<std::filesystem::path> DefaultCheckpointRoot();

// The client with its fixed settings: the endpoint override or "https://" + the active backend
// domain + "/client/<platform>/updates/<manifestVersion>/vuru.json", arch "x64" on windows,
// the built-in keyring, the system clock, the default checkpoint root, 10 s.
SignedUpdateClient defaultSignedUpdateClient(bool allowInsecureTestUrl,
                                             const std::optional<std::string>& endpointOverride,
                                             std::string_view platform,
                                             std::string_view manifestVersion = "v1");

}  // namespace vantora::ui::update
