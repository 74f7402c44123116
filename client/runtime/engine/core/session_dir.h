// Private folders of core runs and the secret sessions of Nimbar runs: the folder each run works
// in (only the system account, the administrators and the host's own account may touch it),
// the lease a Nimbar run holds without sharing while its key file exists, and the sweep that
// removes the key folders a crashed host left behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::engine {

inline constexpr std::string_view kPrivateDirPrefix = "engine-";
inline constexpr std::string_view kNimbarLeaseFile = "nimbar.lease";
inline constexpr std::string_view kNimbarKeyFile = "nimbar.key";
inline constexpr std::string_view kNimbarLeaseMarker = "vantora-nimbar-session-v1\n";

// True for "engine-" followed by 32 lower-case hexadecimal characters.
bool IsPrivateDirName(std::string_view name);

// Creates "engine-<32 hex>" under `work_root` with a protected access list for SY, BA and the
// process's user (inherited by everything inside). Up to 10 names are tried; after 10 names that
// all existed, the already-exists error (183).
Result<std::filesystem::path> NewPrivateSessionDir(const std::filesystem::path& work_root);

// Removes a private folder with everything in it, and the access record kept beside it. Errors
// are ignored: a folder that cannot be removed stays.
void RemovePrivateSessionDir(const std::filesystem::path& dir);

// Opens the lease file without sharing (no other open, in this process or another, succeeds
// while it stays open: they get the sharing violation, 32) and never through a link. With
// `create` the file is created when missing and gets the marker line, flushed to disk.
Result<platform::FileHandle> SecretLease(const std::filesystem::path& path, bool create);

// The lease of one Nimbar run, held until released or destroyed.
class SecretSession {
 public:
  SecretSession() = default;
  explicit SecretSession(platform::FileHandle lease) : lease_(std::move(lease)) {}
  void Release() { lease_.Reset(); }
  bool held() const { return lease_.valid(); }

 private:
  platform::FileHandle lease_;
};

// Creates and holds "nimbar.lease" in `dir`.
Result<SecretSession> AcquireSecretSession(const std::filesystem::path& dir);

// True when the path's attributes can be read and it is not a link (reparse point).
bool NoReparse(const std::filesystem::path& path);

// Counts of the entries of a swept folder.
struct SecretRecoveryReport {
  int Removed = 0;  // stale secret sessions deleted
  int Active = 0;   // secret sessions whose lease a live run holds
  int Skipped = 0;  // every other entry
};

struct SecretRecoveryResult {
  SecretRecoveryReport report;  // the counts reached, also on failure
  Status status;                // OK or ErrSecretRecovery
};

// Deletes the folders under `root` that are provably stale Nimbar sessions: the right name, only
// the lease (with its exact marker) and the key inside, no links anywhere, and a lease nobody
// holds. A root that does not exist gives an all-zero report.
SecretRecoveryResult RecoverSecretSessions(const std::filesystem::path& root);

}  // namespace vantora::engine
