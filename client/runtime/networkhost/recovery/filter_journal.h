// The egress filter journal (network.filter.recovery.json) as far as recovery needs it: whether
// a valid intent record of a managed egress filter is on disk. The filter itself writes and
// retires the record; this reader only judges it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/recovery/watched_journal.h"

namespace vantora::networkhost::recovery {

inline constexpr std::string_view kFilterJournalName = "network.filter.recovery.json";
inline constexpr size_t kMaxFilterRecordBytes = 16384;

struct FilterRecoveryScope {
  std::string transaction_id;
  std::string interface_id;
  int64_t interface_index = 0;
};

// The intent record. The crash guard record of an overlay filter is kept as it was read: its
// own rules belong to the crash guard.
struct TrafficFilterRecoveryRecord {
  int64_t schema = 0;
  std::string mode;
  FilterRecoveryScope scope;
  std::string provider;
  std::string sublayer;
  std::vector<std::string> rules;
  bool has_guard = false;
};

// Every fault of the content is the bare ErrRecoveryInvalid. Touches no file.
Result<TrafficFilterRecoveryRecord> DecodeTrafficFilterDocument(std::string_view doc);

class TrafficFilterJournal : public WatchedJournal {
 public:
  // The path must be absolute and name a file; else ErrRecoveryInvalid.
  static Result<std::shared_ptr<TrafficFilterJournal>> New(const std::filesystem::path& path);

  const std::filesystem::path& Path() const override { return path_; }
  // The record, or nothing when the file is missing.
  Result<std::optional<TrafficFilterRecoveryRecord>> Load() const;
  Result<bool> Present() const override;

 private:
  explicit TrafficFilterJournal(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  mutable std::mutex mu_;
};

}  // namespace vantora::networkhost::recovery
