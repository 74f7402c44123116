/*
 * Turns a deployment manifest into a seal over the installed files and checks that seal again on
 * demand. Seal reads and parses the manifest, pins the assets one by one through PinAsset,
 * compares the digests it gets back with the manifest and ends with a first Verify. Later calls
 * work from what was recorded then: the manifest bytes and identity, the open handles and the file
 * facts. Verify and Close take the same mutex, while Reverify and CloseLocked rely on their caller
 * holding it. Failures come back as ErrWindowsV1Deployment, without the cause.
 */
#include "client/runtime/protected/deployment.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"
#include "client/runtime/protectedtun/sealed_configuration.h"

namespace vantora::protecteddeploy {
namespace {

constexpr std::string_view kCore = "vantora-core.exe";
constexpr std::string_view kGuard = "vantora-guard.exe";
// The folder of the engine files inside the install folder.
constexpr std::string_view kEnginesFolder = "engines";
// Bytes asked for per read while hashing, so a file at the 256 MiB limit takes at least 4096 reads
// instead of one large buffer.
constexpr size_t kHashPiece = 64 * 1024;

// The ten pinned names in pinning order.
std::vector<std::string_view> PinnedAssets() {
  std::vector<std::string_view> names = {kCore, kGuard};
  names.insert(names.end(), kWindowsV1EngineAssets.begin(), kWindowsV1EngineAssets.end());
  return names;
}

bool SameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  // The size and modification time stand in for the content here, since nothing is hashed again
  // after pinning. The link count also changes when a hard link is added to the file or its last
  // name is removed.
  return a.id == b.id && a.attributes == b.attributes && a.links == b.links && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

}  // namespace

std::optional<Bytes32> WindowsV1Digest(std::string_view text) { return NonZeroHex32(text); }

Result<WindowsV1DeploymentManifest> ParseWindowsV1Deployment(std::string_view bytes) {
  const Error refused = ErrWindowsV1Deployment;
  if (bytes.empty() || bytes.size() > kMaxManifestBytes) return refused;
  // The strict reading refuses ill-formed UTF-8, duplicate keys and anything after the object.
  Result<nlohmann::json> doc = json::ParseStrict(bytes, {.max_bytes = kMaxManifestBytes});
  if (!doc || !doc->is_object()) return refused;
  WindowsV1DeploymentManifest m;
  json::Binder b(*doc);
  b.Required("schema", &m.schema)
      .Required("scope", &m.scope)
      .Required("mode", &m.mode)
      .Required("sourceSha256", &m.source_sha256)
      .Required("coreSha256", &m.core_sha256)
      .Required("guardSha256", &m.guard_sha256)
      .Required("enginesSha256", &m.engines_sha256);
  // The fields of m count only after Finish has accepted the whole object, so the value checks
  // below come after it.
  if (!b.Finish()) return refused;
  if (m.schema != 1 || m.scope != "protected_service_deployment" ||
      m.mode != "windows_v1_prepared") {
    return refused;
  }
  // Only the form of the four texts is checked here. Seal compares three of them with files, and
  // the source digest is not compared with anything.
  for (const std::string* digest :
       {&m.source_sha256, &m.core_sha256, &m.guard_sha256, &m.engines_sha256}) {
    if (!WindowsV1Digest(*digest)) return refused;
  }
  return m;
}

Result<std::string> WindowsV1EngineDigest(const std::map<std::string, std::string>& digests) {
  // Eight entries, together with a successful lookup of eight distinct names below, leave no room
  // for an extra name.
  if (digests.size() != kWindowsV1EngineAssets.size()) return ErrWindowsV1Deployment;
  crypto::Sha256Hasher hasher;
  for (std::string_view name : kWindowsV1EngineAssets) {
    auto it = digests.find(std::string(name));
    if (it == digests.end() || !WindowsV1Digest(it->second)) return ErrWindowsV1Deployment;
    hasher.Update(name);
    // The length is given because a plain "\0" literal would convert to an empty view and drop the
    // separator.
    hasher.Update(std::string_view("\0", 1));
    hasher.Update(it->second);
    hasher.Update(std::string_view("\n"));
  }
  return crypto::HexEncode(hasher.Finish());
}

Result<std::shared_ptr<SealedWindowsV1Deployment>> SealedWindowsV1Deployment::Seal(
    const std::filesystem::path& root, DeploymentTrust trusted) {
  // An empty predicate is refused here because calling it would throw. A root such as
  // "C:/app/engines/.." is refused because it differs from its own normal form, so later paths are
  // built from one spelling.
  if (!root.is_absolute() || root.lexically_normal() != root || !trusted) {
    return ErrWindowsV1Deployment;
  }
  const std::filesystem::path path = root / kDeploymentManifestFile;
  Result<protectedtun::TrustedRead> read =
      protectedtun::ReadProtectedTunConfigurationIdentity(path, trusted);
  if (!read) return ErrWindowsV1Deployment;
  Result<WindowsV1DeploymentManifest> manifest = ParseWindowsV1Deployment(read->bytes);
  if (!manifest) return manifest.error();
  auto seal = std::shared_ptr<SealedWindowsV1Deployment>(new SealedWindowsV1Deployment());
  seal->root_ = root;
  seal->path_ = path;
  seal->manifest_ = *manifest;
  // The bytes are moved out only after parsing, and kept because Reverify compares a fresh read
  // with them.
  seal->data_ = std::move(read->bytes);
  seal->id_ = read->identity;
  seal->trusted_ = std::move(trusted);

  // The steps run in a lambda so that each early return reaches the one cleanup below, which
  // closes whatever was pinned so far.
  auto sealed = [&]() -> Status {
    // The install folder and its engines folder are opened once, and every asset inside them.
    const platform::OpenOptions folder_open{.access = platform::FileAccess::kRead, .folder = true};
    AssetFolders folders;
    Result<platform::FileHandle> root_folder = platform::OpenNoFollow(root, folder_open);
    if (!root_folder) return ErrWindowsV1Deployment;
    folders.root = std::move(*root_folder);
    Result<platform::FileHandle> engines_folder =
        platform::OpenInFolder(folders.root, kEnginesFolder, folder_open);
    if (!engines_folder) return ErrWindowsV1Deployment;
    folders.engines = std::move(*engines_folder);
    std::map<std::string, std::string> digests;
    for (std::string_view name : PinnedAssets()) {
      Result<std::string> digest = seal->PinAsset(folders, name);
      if (!digest) return digest.error();
      digests[std::string(name)] = std::move(*digest);
    }
    // Taking core and guard out of the map leaves the eight engine entries, which is the exact set
    // WindowsV1EngineDigest accepts.
    const std::string core = digests.extract(std::string(kCore)).mapped();
    const std::string guard = digests.extract(std::string(kGuard)).mapped();
    Result<std::string> engines = WindowsV1EngineDigest(digests);
    if (!engines || core != seal->manifest_.core_sha256 || guard != seal->manifest_.guard_sha256 ||
        *engines != seal->manifest_.engines_sha256) {
      return ErrWindowsV1Deployment;
    }
    return seal->Verify(Context::Background(), root / kCore);
  }();
  if (!sealed) {
    IgnoreError(seal->Close(Context::Background()));
    return ErrWindowsV1Deployment;
  }
  return seal;
}

Result<std::string> SealedWindowsV1Deployment::PinAsset(const AssetFolders& folders,
                                                        std::string_view name) {
  const std::filesystem::path path = root_ / name;
  if (!trusted_(path)) return ErrWindowsV1Deployment;
  const size_t slash = name.rfind('/');
  // For "engines/xray.exe" the slash is at index 7, so the folder part is "engines" and the file
  // part starts at 8. Without a slash, npos + 1 wraps to 0 and the whole name is opened in the
  // root.
  if (slash != std::string_view::npos && name.substr(0, slash) != kEnginesFolder) {
    return ErrWindowsV1Deployment;
  }
  const platform::FileHandle& folder =
      slash == std::string_view::npos ? folders.root : folders.engines;
  Result<platform::FileHandle> file = platform::OpenInFolder(
      folder, name.substr(slash + 1), {.access = platform::FileAccess::kRead, .never_block = true});
  if (!file) return ErrWindowsV1Deployment;
  // Recorded at once, so that Close releases the handle whatever happens next.
  Asset& asset = assets_[std::string(name)];
  asset.file = std::move(*file);
  Result<platform::FileInfo> info = platform::Info(asset.file);
  if (!info) return ErrWindowsV1Deployment;
  asset.id = *info;
  // The checks use the facts of the open handle, not of the path, so they describe the same file
  // that is hashed below. A second hard link is refused because the file could then be changed
  // through another name.
  if (info->type != platform::FileType::kRegular ||
      (info->attributes &
       (platform::kFileAttributeDirectory | platform::kFileAttributeReparsePoint)) != 0 ||
      info->links != 1 || info->size < 1 || info->size > kMaxPinnedAssetBytes) {
    return ErrWindowsV1Deployment;
  }
  crypto::Sha256Hasher hasher;
  uint64_t offset = 0;
  for (;;) {
    Result<std::string> piece = platform::ReadFileAt(asset.file, offset, kHashPiece);
    if (!piece) return ErrWindowsV1Deployment;
    if (piece->empty()) break;
    hasher.Update(*piece);
    offset += piece->size();
    // Stops the loop as soon as a file has grown past its recorded size, so a file that keeps
    // growing cannot keep it running.
    if (offset > info->size) return ErrWindowsV1Deployment;
  }
  // A total below the recorded size means the file shrank during the reading. With a size of
  // 100000, full reads give 65536 and 34464 bytes, then an empty piece ends the loop at exactly
  // 100000. Trust is asked again because the hashing took time.
  if (offset != info->size || !trusted_(path)) return ErrWindowsV1Deployment;
  return crypto::HexEncode(hasher.Finish());
}

Status SealedWindowsV1Deployment::Verify(const Context& ctx, const std::filesystem::path& image) {
  if (ctx.Done()) return ErrWindowsV1Deployment;
  std::lock_guard lock(mu_);
  // The native strings must match exactly, so another letter case or a doubled separator is
  // refused. These refusals, like a context that is already done, leave failed_ alone, and a
  // correct call can still succeed.
  if (closed_ || failed_ || image.native() != (root_ / kCore).native()) {
    return ErrWindowsV1Deployment;
  }
  // The check counts only when the context was live before and after it.
  Status verified = Reverify();
  // A context that ends during the check spoils the seal too, even if the proofs themselves
  // passed.
  if (!verified || ctx.Done()) {
    failed_ = true;
    return ErrWindowsV1Deployment;
  }
  return OkStatus();
}

Status SealedWindowsV1Deployment::Reverify() {
  Result<protectedtun::TrustedRead> read =
      protectedtun::ReadProtectedTunConfigurationIdentity(path_, trusted_);
  // The same bytes in another file are not enough, because the identity must match as well.
  if (!read || read->bytes != data_ || !protectedtun::SameIdentity(read->identity, id_)) {
    return ErrWindowsV1Deployment;
  }
  if (assets_.size() != PinnedAssets().size()) return ErrWindowsV1Deployment;
  for (const auto& [name, asset] : assets_) {
    if (!asset.file.valid() || asset.close_attempted) return ErrWindowsV1Deployment;
    Result<platform::FileInfo> now = platform::Info(asset.file);
    if (!now || !SameFile(*now, asset.id)) return ErrWindowsV1Deployment;
    const std::filesystem::path path = root_ / name;
    // The handle keeps following the pinned file after a rename, so the path is compared
    // separately to notice another file put in its place.
    Result<bool> same = platform::SameFile(asset.file, path);
    if (!same || !*same || !trusted_(path)) return ErrWindowsV1Deployment;
  }
  return OkStatus();
}

Status SealedWindowsV1Deployment::Close(const Context& ctx) {
  if (ctx.Done()) return ErrWindowsV1Deployment;
  std::lock_guard lock(mu_);
  return CloseLocked();
}

Status SealedWindowsV1Deployment::CloseLocked() {
  if (closed_) return OkStatus();
  for (auto& [name, asset] : assets_) {
    if (!asset.file.valid()) continue;
    // A handle that is still valid after an attempt had its close refused, and it is not tried a
    // second time.
    if (asset.close_attempted) return ErrWindowsV1Deployment;
    asset.close_attempted = true;
    if (!platform::CloseFile(asset.file)) {
      // shared_from_this needs an owning shared_ptr, which Seal provides by creating the object
      // inside one.
      RetainForProcess(shared_from_this());
      return ErrWindowsV1Deployment;
    }
  }
  closed_ = true;
  return OkStatus();
}

}  // namespace vantora::protecteddeploy
