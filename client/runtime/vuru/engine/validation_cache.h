// Remembers the last passed checks of the Xray core before a launch: the executable's SHA-256
// against its build record (keyed by the open file's identity), the version check and the
// configuration test, so an unchanged reconnect repeats none of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::vuru {

// What decides whether an executable changed: all five fields must be equal.
struct BinaryFileIdentity {
  std::string path;  // as given, lexically cleaned
  int64_t size = 0;
  int64_t mod_time_nano = 0;  // last write time since the Unix epoch
  uint64_t volume_serial = 0;
  uint64_t file_id = 0;

  friend bool operator==(const BinaryFileIdentity&, const BinaryFileIdentity&) = default;
};

// A caller-supplied check (the core's version run, its configuration test).
using ValidationCheck = std::function<Status(const Context&)>;

// The identity of the open `file`, named `path`.
Result<BinaryFileIdentity> QueryBinaryFileIdentity(platform::HandleRef file,
                                                   const std::filesystem::path& path);

// SHA-256 of the open file's bytes from its start, read in 64 KiB pieces with `ctx` checked
// between them.
Result<crypto::Sha256Digest> ExecutableDigest(const Context& ctx, platform::HandleRef file);

// The uncached check: the file's digest equals `expected_hash` (any case). The file is opened
// without following links; every failure is engine::ErrBinary.
Status VerifyVuruExecutable(const std::filesystem::path& path, std::string_view expected_hash);

class VuruValidationCache {
 public:
  // Succeeds without reading the file when its identity and the expected hash equal those of
  // the last match; else hashes it. Open, identity and digest failures are engine::ErrBinary; a
  // context that ends first returns its error and stores nothing.
  Status VerifyExecutable(const Context& ctx, const std::filesystem::path& path,
                          std::string_view expected_hash);

  // Runs `check` unless it last passed for `expected_hash`. Concurrent calls run one at a time.
  Status Version(const Context& ctx, std::string_view expected_hash, const ValidationCheck& check);

  // Runs `check` unless it last passed for `expected_hash` and these very configuration bytes.
  // One entry only: a failure leaves the earlier entry in place.
  Status Config(const Context& ctx, std::string_view expected_hash, std::string_view config,
                const ValidationCheck& check);

  // Fills the executable and version entries; returns at once while another warm-up runs.
  // Nothing to do with an empty path or hash. `version_check` may be empty.
  void Warmup(const Context& ctx, const std::filesystem::path& path, std::string_view expected_hash,
              const ValidationCheck& version_check);
  // Returns once no warm-up runs or is expected (its version run is a core process of the
  // install, which a launch must not find running), or with the context's error.
  Status AwaitWarmup(const Context& ctx);
  // A warm-up that will run on a task of its own: AwaitWarmup waits from ExpectWarmup until the
  // matching EndExpectedWarmup, so a launch that comes before the task runs waits for it too.
  void ExpectWarmup();
  void EndExpectedWarmup();

 private:
  // Guards the executable entry, held only to read and store it.
  std::mutex mu_;
  bool has_identity_ = false;
  BinaryFileIdentity identity_;
  std::string verified_hash_;
  // Guards warming_ and wakes AwaitWarmup when a warm-up ends.
  ContextCondition warm_;
  bool warming_ = false;
  int expected_ = 0;

  // Guards the version and configuration entries and is held while their check runs, so
  // concurrent checks run one after the other without stalling an executable check or a
  // second warm-up.
  std::mutex check_mu_;
  std::string version_hash_;
  std::string config_binary_;
  crypto::Sha256Digest config_hash_{};
  bool config_valid_ = false;
};

// The cache's forms for a caller that may have none: without a cache the executable check is
// the uncached one and the other checks simply run.
Status VerifyExecutable(VuruValidationCache* cache, const Context& ctx,
                        const std::filesystem::path& path, std::string_view expected_hash);
Status CheckVersion(VuruValidationCache* cache, const Context& ctx, std::string_view expected_hash,
                    const ValidationCheck& check);
Status CheckConfig(VuruValidationCache* cache, const Context& ctx, std::string_view expected_hash,
                   std::string_view config, const ValidationCheck& check);

}  // namespace vantora::vuru
