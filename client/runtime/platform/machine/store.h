// Files of the emulated machine: JSON tables changed by read-modify-write under an exclusive
// flock and published by atomic replace, so every process of a run sees one consistent machine.
// These writes bypass the fs operation table on purpose: the fault injection that replaces its
// entries keeps its own counters here and must not trip over itself.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

// Failure code of a table that is not a JSON document; its text names the file.
inline constexpr std::string_view kMachineTableInvalid = "machine_table_invalid";

// Creates the folders leading to `path` (0755).
Status EnsureMachineFolder(const std::filesystem::path& folder);

// Replaces `path` with `bytes`: a temporary file in the same folder, flushed, renamed over the
// target, folder flushed. Missing parent folders are created unless `create_parents` is false
// (then a missing folder gives code 2 or 3). Readers see the old or the new content, never a mix.
Status WriteMachineFile(const std::filesystem::path& path, std::string_view bytes,
                        bool create_parents = true);

// Reads a whole file; code 2 when it does not exist.
Result<std::string> ReadMachineFile(const std::filesystem::path& path);

// An exclusive flock on "<path>.lock", held for the object's lifetime. It serialises writers of
// one table across processes; readers need no lock because tables are replaced atomically.
class TableLock {
 public:
  static Result<TableLock> Acquire(const std::filesystem::path& table_path);
  TableLock(TableLock&& other) noexcept;
  TableLock& operator=(TableLock&& other) noexcept;
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  ~TableLock();

 private:
  explicit TableLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Reads a table. A missing file reads as an empty object.
Result<nlohmann::json> ReadTable(const std::filesystem::path& path);

// Writes a table (pretty printed, so a person can read a run's state).
Status WriteTable(const std::filesystem::path& path, const nlohmann::json& table);

// Under the table's lock: reads it (missing = empty object), calls `change`, and writes the
// result back when `change` succeeds. A failing `change` leaves the file untouched.
Status UpdateTable(const std::filesystem::path& path,
                   const std::function<Status(nlohmann::json&)>& change);

}  // namespace vantora::platform
