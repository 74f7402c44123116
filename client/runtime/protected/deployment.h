// The deployment manifest and its seal: the approved digests of the installed core, guard and
// engine files, and a seal that holds every pinned file open, proves each one's digest once and
// re-proves at every check that nothing was replaced, moved or rewritten since.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/protected/launch_names.h"

namespace vantora::protecteddeploy {

inline constexpr std::string_view kDeploymentManifestFile = "service-deployment.json";
inline constexpr size_t kMaxManifestBytes = 8192;
inline constexpr uint64_t kMaxPinnedAssetBytes = 256ull << 20;

// The engine files, relative to the install folder, in the order their digests are combined.
inline constexpr std::array<std::string_view, 8> kWindowsV1EngineAssets = {
    "engines/mihomo.build.json",   "engines/mihomo.exe",
    "engines/nimbar.build.json",   "engines/nimbar.exe",
    "engines/sing-box.build.json", "engines/sing-box.exe",
    "engines/xray.build.json",     "engines/xray.exe",
};

struct WindowsV1DeploymentManifest {
  int64_t schema = 0;
  std::string scope;
  std::string mode;
  std::string source_sha256;
  std::string core_sha256;
  std::string guard_sha256;
  std::string engines_sha256;

  friend bool operator==(const WindowsV1DeploymentManifest&,
                         const WindowsV1DeploymentManifest&) = default;
};

// The 32 bytes of a digest text: exactly their lower-case hexadecimal form, not all zero.
std::optional<Bytes32> WindowsV1Digest(std::string_view text);

// One JSON object of 1 to 8192 bytes holding each of the seven keys exactly once and nothing
// after it but white space, with the fixed schema, scope and mode and four digest texts. Every
// refusal is ErrWindowsV1Deployment.
Result<WindowsV1DeploymentManifest> ParseWindowsV1Deployment(std::string_view bytes);

// The engine set digest: SHA-256 over each engine file's name, a zero byte, its digest text and a
// line feed, in list order. The map must hold exactly the eight names with valid digest texts.
Result<std::string> WindowsV1EngineDigest(const std::map<std::string, std::string>& digests);

// True when the path may be used.
using DeploymentTrust = std::function<bool(const std::filesystem::path&)>;

// A sealed deployment. Verify and Close exclude each other; a failed verification is final for
// Verify, and a close the system refused keeps the seal alive for the rest of the process.
class SealedWindowsV1Deployment : public std::enable_shared_from_this<SealedWindowsV1Deployment> {
 public:
  // Reads the manifest in `root` with the trusted read, pins the ten assets (core, guard, the
  // eight engine files), compares their digests with the manifest and verifies once. A failure
  // releases whatever was pinned first.
  static Result<std::shared_ptr<SealedWindowsV1Deployment>> Seal(const std::filesystem::path& root,
                                                                 DeploymentTrust trusted);

  // Re-proves the manifest and every pinned file; `image` must be the core's path in the root.
  Status Verify(const Context& ctx, const std::filesystem::path& image);
  // Releases the pins once; a second call succeeds without doing anything.
  Status Close(const Context& ctx);

  const WindowsV1DeploymentManifest& manifest() const { return manifest_; }

 private:
  struct Asset {
    platform::FileHandle file;
    platform::FileInfo id;
    bool close_attempted = false;
  };

  // The install folder and its engines folder, held while the assets are pinned inside them.
  struct AssetFolders {
    platform::FileHandle root;
    platform::FileHandle engines;
  };

  // Opens `name` inside its folder by handle (the path built from the root only goes to the
  // trust predicate), records it and returns its digest.
  Result<std::string> PinAsset(const AssetFolders& folders, std::string_view name);
  Status Reverify();
  Status CloseLocked();

  std::mutex mu_;
  std::filesystem::path root_;
  std::filesystem::path path_;
  WindowsV1DeploymentManifest manifest_;
  std::string data_;
  platform::FileInfo id_;
  DeploymentTrust trusted_;
  std::map<std::string, Asset> assets_;
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace vantora::protecteddeploy
