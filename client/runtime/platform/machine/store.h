// Files of the emulated machine: JSON tables changed by read-modify-write under an exclusive
// flock and published by atomic replace, so every process of a run sees one consistent machine.
// Lock files are private to the account that made them (or the account whose state they guard)
// and every wait for a lock ends with its context, so no other account can hold a writer forever.
// These writes bypass the fs operation table on purpose: the fault injection that replaces its
// entries keeps its own counters here and must not trip over itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

// Failure code of a table that is not a JSON document; its text names the file.
inline constexpr std::string_view kMachineTableInvalid = "machine_table_invalid";

// The most a machine table or any other file of the emulated machine read whole may hold. The
// largest honest one, the filter store, takes under a kilobyte per filter: a session's guard,
// permits and egress filter beside a few hundred foreign filters stay below half a megabyte. A
// file past the cap is refused before it is parsed, so a planted or runaway file costs its
// reader one bounded read instead of minutes and gigabytes.
inline constexpr size_t kMaxMachineTableBytes = 4 * 1024 * 1024;
// Failure code of a file past kMaxMachineTableBytes; its text names the file.
inline constexpr std::string_view kMachineTableTooLarge = "machine_table_too_large";

// How long a call that has no context of its own (the Windows-shaped registry, fault and session
// primitives) waits for a table's lock before it gives up.
inline constexpr std::chrono::seconds kDefaultLockWait{10};
// A context whose deadline is kDefaultLockWait from now. It is meant for lock waits only: they
// read the deadline themselves, and the context starts no timer (so it also works in a forked
// child), which means it never ends on its own for anything that waits for it to end.
ScopedContext DefaultLockContext();

// Creates the folders leading to `path` (0755); below the machine root, the root is made first
// with its shared folders (EnsureMachineRoot).
Status EnsureMachineFolder(const std::filesystem::path& folder);

// Replaces `path` with `bytes`: a temporary file in the same folder, flushed, renamed over the
// target, folder flushed. Missing parent folders are created unless `create_parents` is false
// (then a missing folder gives code 2 or 3). Readers see the old or the new content, never a mix.
Status WriteMachineFile(const std::filesystem::path& path, std::string_view bytes,
                        bool create_parents = true);

// Who may reach a file a machine write makes: its mode, and the account it is handed to (through
// its descriptor, before it takes its name) when that is not the writer's.
struct MachineFileAccess {
  mode_t mode = 0644;
  std::optional<uid_t> owner = std::nullopt;
};

// The same inside the open folder `dirfd`: `name` is one file name, `shown` names the file in
// errors. Nothing outside the folder is looked up by path.
Status WriteMachineFileAt(int dirfd, const std::string& name, std::string_view bytes,
                          const std::filesystem::path& shown, const MachineFileAccess& access = {});

// Reads a whole file; code 2 when it does not exist. A link or anything but a regular file is
// refused, and so is a file past kMaxMachineTableBytes (kMachineTableTooLarge).
Result<std::string> ReadMachineFile(const std::filesystem::path& path);

// A flock on "<path>.lock", held for the object's lifetime. Writers hold it exclusive, which
// serialises them across processes. Each table is replaced atomically, so a reader of one table
// that only one writer changes at a time needs no lock; tables that one update changes together
// are read under the shared lock (AcquireShared), which waits for an update in progress to end.
//
// A lock file is made 0600, so only its owner (and root) can open it and hold the lock. It is
// opened without following a link and without blocking (a FIFO in its place cannot stall the
// open) and must be a regular file (else 5). The wait polls the lock and ends with the context's
// error when the context ends first.
class TableLock {
 public:
  static Result<TableLock> Acquire(const Context& ctx, const std::filesystem::path& table_path);
  // The same lock shared: readers hold it together, and a writer waits for them all.
  static Result<TableLock> AcquireShared(const Context& ctx,
                                         const std::filesystem::path& table_path);
  // The lock file `name` in the open folder `dirfd`; `shown` names it in errors. A lock file this
  // call makes is given to `owner` (through its descriptor) when one is named, for a folder of
  // another account's state that both that account and root write.
  static Result<TableLock> AcquireAt(const Context& ctx, int dirfd, const std::string& name,
                                     const std::filesystem::path& shown,
                                     std::optional<uid_t> owner = std::nullopt);
  TableLock(TableLock&& other) noexcept;
  TableLock& operator=(TableLock&& other) noexcept;
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  ~TableLock();

 private:
  explicit TableLock(int fd) : fd_(fd) {}
  static Result<TableLock> AcquireIn(const Context& ctx, const std::filesystem::path& table_path,
                                     int operation);
  static Result<TableLock> AcquireAt(const Context& ctx, int dirfd, const std::string& name,
                                     const std::filesystem::path& shown, std::optional<uid_t> owner,
                                     int operation);
  int fd_ = -1;
};

// Reads a table. A missing file reads as an empty object.
Result<nlohmann::json> ReadTable(const std::filesystem::path& path);

// Writes a table (pretty printed, so a person can read a run's state); one that would be past
// kMaxMachineTableBytes is refused with kMachineTableTooLarge and the file left as it was.
Status WriteTable(const std::filesystem::path& path, const nlohmann::json& table);

// A table kept parsed for callers that ask it many times in a row (the resolver answering every
// server name of a connect): it is read again only when the file at the path is another file, or
// the same file changed, since the last read. The file last read is held open, so no later file
// can take over its identity. Safe to share between threads.
class CachedTable {
 public:
  CachedTable();
  ~CachedTable();
  CachedTable(const CachedTable&) = delete;
  CachedTable& operator=(const CachedTable&) = delete;

  // The table at `path` as ReadTable reads it.
  Result<std::shared_ptr<const nlohmann::json>> Read(const std::filesystem::path& path);

 private:
  struct Entry;
  std::mutex mu_;
  std::unique_ptr<Entry> entry_;
};

// Under the table's lock: reads it (missing = empty object), calls `change`, and writes the
// result back when `change` succeeds. A failing `change` leaves the file untouched.
Status UpdateTable(const Context& ctx, const std::filesystem::path& path,
                   const std::function<Status(nlohmann::json&)>& change);
// The same, waiting at most kDefaultLockWait for the lock.
Status UpdateTable(const std::filesystem::path& path,
                   const std::function<Status(nlohmann::json&)>& change);

}  // namespace vantora::platform
