/*
 * Answers whether any recovery record is still on disk, and turns that into a permission, a state
 * text or a list of paths to watch. The factories make sure that no two journals share a path,
 * then AnyPresent asks them one by one until one is present or fails. Allow and State both build
 * on that answer but report failures differently. Nothing is cached, so each call reads the
 * journals again.
 */
#include "client/runtime/networkhost/recovery/gate.h"

#include <set>
#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"

namespace vantora::networkhost::recovery {
namespace {

using journal::ErrRecoveryBlocked;
using journal::ErrRecoveryInvalid;

constexpr size_t kMaxDNSJournals = 2;

// Adds the path to the watched set; false when it is empty or already watched under another
// role (paths that differ only in letter case name one file on Windows).
bool Watch(std::set<std::string>& watched, const std::filesystem::path& path) {
  // The set keeps lower-cased text, so `A.json` and `a.json` collide on every platform, not just
  // on Windows.
  if (path.empty()) return false;
  return watched.insert(strings::LowerUnicode(path.string())).second;
}

}  // namespace

Result<RecoveryGate> RecoveryGate::New(std::shared_ptr<const RecoveryJournal> journal) {
  return NewWithDNS(std::move(journal), {});
}

Result<RecoveryGate> RecoveryGate::NewWithDNS(
    std::shared_ptr<const RecoveryJournal> journal,
    std::vector<std::shared_ptr<const WatchedJournal>> dns) {
  // The null test has to come first, since the next one calls Path on the journal.
  if (journal == nullptr || journal->Path().empty() || dns.size() > kMaxDNSJournals) {
    return ErrRecoveryInvalid;
  }
  std::set<std::string> watched;
  // The result can be ignored: the path is known not to be empty, and the set holds nothing yet.
  Watch(watched, journal->Path());
  // The adapter intent path is derived from the route journal's path; watching it keeps a DNS
  // journal from being placed on the same file.
  if (!Watch(watched, AdapterIntentPath(journal->Path()))) return ErrRecoveryInvalid;
  for (const auto& dns_journal : dns) {
    if (dns_journal == nullptr || !Watch(watched, dns_journal->Path())) return ErrRecoveryInvalid;
  }
  RecoveryGate gate;
  // Moved only after the checks above, which still need both arguments.
  gate.journal_ = std::move(journal);
  gate.dns_ = std::move(dns);
  return gate;
}

Result<RecoveryGate> RecoveryGate::NewWithTrafficFilter(
    std::shared_ptr<const RecoveryJournal> journal, std::shared_ptr<const WatchedJournal> filter,
    std::vector<std::shared_ptr<const WatchedJournal>> dns) {
  auto gate = NewWithDNS(std::move(journal), std::move(dns));
  // Every failure of the inner factory ends as ErrRecoveryInvalid, and so does a missing filter.
  if (!gate || filter == nullptr) return ErrRecoveryInvalid;
  // The set built in NewWithDNS is gone, so it is rebuilt. Those paths have already passed as
  // distinct, which leaves only the filter's result to check.
  std::set<std::string> watched;
  Watch(watched, gate->journal_->Path());
  Watch(watched, AdapterIntentPath(gate->journal_->Path()));
  for (const auto& dns_journal : gate->dns_) Watch(watched, dns_journal->Path());
  if (!Watch(watched, filter->Path())) return ErrRecoveryInvalid;
  gate->filter_ = std::move(filter);
  return gate;
}

Result<bool> RecoveryGate::AnyPresent() const {
  if (filter_ != nullptr) {
    auto present = filter_->Present();
    // Returns on an error or on true; only a clean false moves on. With a filter record present, a
    // damaged DNS journal goes unnoticed and the answer is true, while an unreadable filter
    // journal gives an error even if a DNS record is present.
    if (!present || *present) return present;
  }
  for (const auto& dns_journal : dns_) {
    auto present = dns_journal->Present();
    if (!present || *present) return present;
  }
  // The intent and the route record are loaded, not just looked for, so content that cannot be
  // loaded yields an error instead of true.
  auto intent = loadAdapterIntent(journal_->Path());
  if (!intent) return intent.error();
  if (intent->has_value()) return true;
  auto record = journal_->Load();
  if (!record) return record.error();
  return record->has_value();
}

std::vector<std::filesystem::path> RecoveryGate::WatchedPaths() const {
  std::vector<std::filesystem::path> paths;
  // A default-constructed gate has no route journal, and the lines below would dereference null.
  if (journal_ == nullptr) return paths;
  // This order is not the reading order: AnyPresent starts with the filter, which comes last here.
  paths.push_back(journal_->Path());
  paths.push_back(AdapterIntentPath(journal_->Path()));
  for (const auto& dns_journal : dns_) paths.push_back(dns_journal->Path());
  if (filter_ != nullptr) paths.push_back(filter_->Path());
  return paths;
}

Status RecoveryGate::Allow(const Context& ctx) const {
  // A gate without a journal refuses, so an unset gate cannot let work through.
  if (journal_ == nullptr) return ErrRecoveryInvalid;
  // The context is checked once, before any file is read; a cancellation during the reads does not
  // stop them.
  if (Status s = ctx.Check(); !s) return s;
  auto present = AnyPresent();
  if (!present) return present.error();
  if (*present) return ErrRecoveryBlocked;
  return OkStatus();
}

std::string RecoveryGate::State() const {
  if (journal_ == nullptr) return std::string(kGateRecoveryUnknown);
  auto present = AnyPresent();
  // The cause of the failure is lost here; a caller that needs it must use Allow, which passes the
  // error on.
  if (!present) return std::string(kGateRecoveryUnknown);
  return *present ? std::string(kGateRecoveryRequired) : std::string();
}

}  // namespace vantora::networkhost::recovery
