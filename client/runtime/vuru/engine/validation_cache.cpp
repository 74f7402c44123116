/*
 * Checks that an executable has the expected SHA-256 hash and remembers checks that passed so that
 * they need not run again. The file check is keyed by file identity and hash, the version check by
 * hash, and the config check by hash and config digest; each keeps one entry, and failures are not
 * stored. Warmup fills the first two ahead of a launch, and AwaitWarmup lets the launch wait for
 * it. Separate locks cover the file entry, the version and config checks, and the warm-up flags.
 * The free functions at the end do the work uncached when given no cache.
 */
#include "client/runtime/vuru/engine/validation_cache.h"

#include <utility>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"

namespace vantora::vuru {
namespace {

// Bounds both the memory used and how much is read between two looks at the context.
constexpr size_t kDigestChunk = 64 * 1024;

Result<platform::FileHandle> OpenExecutable(const std::filesystem::path& path) {
  // A link planted under the name is refused, and everything after this works on the one open:
  // the bytes hashed are the bytes of the file whose identity is recorded.
  return platform::OpenNoFollow(path, {.access = platform::FileAccess::kRead,
                                       .create = platform::FileCreate::kOpenExisting,
                                       .never_block = true});
}

Result<std::string> HexDigestOf(const Context& ctx, platform::HandleRef file) {
  Result<crypto::Sha256Digest> digest = ExecutableDigest(ctx, file);
  if (!digest) return digest.error();
  return crypto::HexEncode(*digest);
}

}  // namespace

// Size, time and file id come from the open handle, not from a new lookup of the path. The path is
// only tidied as text, so "a/./b" and "a/b" give the same identity.
Result<BinaryFileIdentity> QueryBinaryFileIdentity(platform::HandleRef file,
                                                   const std::filesystem::path& path) {
  Result<platform::FileInfo> info = platform::Info(file);
  if (!info) return info.error();
  BinaryFileIdentity id;
  id.path = path.lexically_normal().string();
  id.size = static_cast<int64_t>(info->size);
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2,000,000,005.
  id.mod_time_nano = info->mtime_sec * 1'000'000'000 + info->mtime_nsec;
  id.volume_serial = info->id.dev;
  id.file_id = info->id.ino;
  return id;
}

// Reads until a read comes back empty. With full reads, a file of 150,000 bytes arrives as 65,536,
// 65,536 and 18,928 bytes. The offset moves by what was actually read, so a short read skips
// nothing.
Result<crypto::Sha256Digest> ExecutableDigest(const Context& ctx, platform::HandleRef file) {
  crypto::Sha256Hasher hasher;
  uint64_t offset = 0;
  for (;;) {
    if (Status alive = ctx.Check(); !alive) return alive.error();
    Result<std::string> chunk = platform::ReadFileAt(file, offset, kDigestChunk);
    if (!chunk) return chunk.error();
    if (chunk->empty()) break;
    hasher.Update(*chunk);
    offset += chunk->size();
  }
  return hasher.Finish();
}

// Runs under the background context, so a caller cannot cancel the hash. A file that cannot be
// opened or read gives the same ErrBinary as a wrong hash.
Status VerifyVuruExecutable(const std::filesystem::path& path, std::string_view expected_hash) {
  Result<platform::FileHandle> file = OpenExecutable(path);
  if (!file) return engine::ErrBinary;
  Result<std::string> hex = HexDigestOf(Context::Background(), *file);
  if (!hex || *hex != strings::AsciiLower(expected_hash)) return engine::ErrBinary;
  return {};
}

Status VuruValidationCache::VerifyExecutable(const Context& ctx, const std::filesystem::path& path,
                                             std::string_view expected_hash) {
  const std::string expected = strings::AsciiLower(expected_hash);
  Result<platform::FileHandle> file = OpenExecutable(path);
  if (!file) return engine::ErrBinary;
  // Taken before hashing, so a write during the hash leaves an identity that no longer matches.
  Result<BinaryFileIdentity> identity = QueryBinaryFileIdentity(*file, path);
  if (!identity) return engine::ErrBinary;
  {
    // Held only for the comparison, not for the hashing. Two callers that both miss may therefore
    // both hash, and the last to finish sets the entry.
    std::lock_guard lock(mu_);
    if (has_identity_ && identity_ == *identity && !expected.empty() &&
        verified_hash_ == expected) {
      return {};
    }
  }
  if (Status alive = ctx.Check(); !alive) return alive;
  Result<std::string> hex = HexDigestOf(ctx, *file);
  // Comes before the hash result is looked at; otherwise a cancelled read would be reported as a
  // bad binary.
  if (Status alive = ctx.Check(); !alive) return alive;
  if (!hex || *hex != expected) return engine::ErrBinary;
  // The three fields change under one lock, so a reader never pairs a new identity with an old
  // hash.
  std::lock_guard lock(mu_);
  identity_ = *std::move(identity);
  has_identity_ = true;
  verified_hash_ = expected;
  return {};
}

Status VuruValidationCache::Version(const Context& ctx, std::string_view expected_hash,
                                    const ValidationCheck& check) {
  // Held while the check runs, so a second caller waits and then finds the stored result instead
  // of running the check again. The context is looked at afterwards because it may have ended
  // during that wait.
  std::lock_guard lock(check_mu_);
  if (Status alive = ctx.Check(); !alive) return alive;
  if (version_hash_ == expected_hash) return {};
  if (Status checked = check(ctx); !checked) return checked;
  // A check that passes after the context ended is not stored.
  if (Status alive = ctx.Check(); !alive) return alive;
  version_hash_ = std::string(expected_hash);
  return {};
}

Status VuruValidationCache::Config(const Context& ctx, std::string_view expected_hash,
                                   std::string_view config, const ValidationCheck& check) {
  std::lock_guard lock(check_mu_);
  if (Status alive = ctx.Check(); !alive) return alive;
  const crypto::Sha256Digest digest = crypto::Sha256(config);
  // Both the binary and the config must match. Checking config A, then B, then A again runs the
  // check three times, since B replaced A.
  if (config_valid_ && config_binary_ == expected_hash && config_hash_ == digest) return {};
  if (Status checked = check(ctx); !checked) return checked;
  if (Status alive = ctx.Check(); !alive) return alive;
  config_binary_ = std::string(expected_hash);
  config_hash_ = digest;
  config_valid_ = true;
  return {};
}

void VuruValidationCache::Warmup(const Context& ctx, const std::filesystem::path& path,
                                 std::string_view expected_hash,
                                 const ValidationCheck& version_check) {
  if (path.empty() || expected_hash.empty()) return;
  {
    std::lock_guard lock(warm_.mutex());
    // A second warm-up returns at once and does not wait for the first.
    if (warming_) return;
    warming_ = true;
  }
  // The version check runs only once the file has matched its hash.
  if (VerifyExecutable(ctx, path, expected_hash) && version_check) {
    // A warm-up only fills the cache; the launch runs a failed check again itself.
    IgnoreError(Version(ctx, expected_hash, version_check));
  }
  {
    std::lock_guard lock(warm_.mutex());
    warming_ = false;
  }
  warm_.NotifyAll();
}

// Success means only that no warm-up is running or expected, not that one passed. If the context
// ends first, its error is returned.
Status VuruValidationCache::AwaitWarmup(const Context& ctx) {
  std::unique_lock lock(warm_.mutex());
  // The count covers the gap between announcing a warm-up and Warmup setting its flag, when
  // warming_ alone would let a waiter through.
  if (warm_.Wait(lock, ctx, [this] { return !warming_ && expected_ == 0; })) return OkStatus();
  return ctx.Check();
}

// Call this before handing the warm-up to another task, so that a launch starting in between
// already waits.
void VuruValidationCache::ExpectWarmup() {
  std::lock_guard lock(warm_.mutex());
  ++expected_;
}

// Pairs with one ExpectWarmup, and is owed even if the warm-up never ran, or waiters stay until
// their context ends. After two announcements and one end the count is 1, so they keep waiting.
void VuruValidationCache::EndExpectedWarmup() {
  {
    std::lock_guard lock(warm_.mutex());
    --expected_;
  }
  warm_.NotifyAll();
}

Status VerifyExecutable(VuruValidationCache* cache, const Context& ctx,
                        const std::filesystem::path& path, std::string_view expected_hash) {
  // Without a cache the context goes unused and the file is hashed on every call.
  if (cache == nullptr) return VerifyVuruExecutable(path, expected_hash);
  return cache->VerifyExecutable(ctx, path, expected_hash);
}

Status CheckVersion(VuruValidationCache* cache, const Context& ctx, std::string_view expected_hash,
                    const ValidationCheck& check) {
  if (cache == nullptr) return check(ctx);
  return cache->Version(ctx, expected_hash, check);
}

Status CheckConfig(VuruValidationCache* cache, const Context& ctx, std::string_view expected_hash,
                   std::string_view config, const ValidationCheck& check) {
  if (cache == nullptr) return check(ctx);
  return cache->Config(ctx, expected_hash, config, check);
}

}  // namespace vantora::vuru
