// A DNS recovery journal as the recovery gate watches it: present while it holds a valid record,
// an error while it cannot be read or decoded.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/recovery/watched_journal.h"

namespace vantora::networkhost::dns {

class WatchedDNSJournal final : public recovery::WatchedJournal {
 public:
  explicit WatchedDNSJournal(std::shared_ptr<const DNSRecoveryJournal> journal)
      : journal_(std::move(journal)) {}
  const std::filesystem::path& Path() const override { return journal_->Path(); }
  Result<bool> Present() const override {
    Result<std::optional<DNSRecoveryRecord>> record = journal_->Load();
    if (!record) return record.error();
    return record->has_value();
  }

 private:
  std::shared_ptr<const DNSRecoveryJournal> journal_;
};

// The journals as the gate takes them, in order; a missing journal stays missing, for the gate
// to refuse.
inline std::vector<std::shared_ptr<const recovery::WatchedJournal>> WatchDNSJournals(
    const std::vector<std::shared_ptr<const DNSRecoveryJournal>>& journals) {
  std::vector<std::shared_ptr<const recovery::WatchedJournal>> watched;
  for (const auto& journal : journals) {
    watched.push_back(journal == nullptr ? nullptr : std::make_shared<WatchedDNSJournal>(journal));
  }
  return watched;
}

}  // namespace vantora::networkhost::dns
