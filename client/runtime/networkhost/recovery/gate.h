// The recovery gate: whether new network work may begin. A journal still on disk means the
// machine is not yet proven back in its recorded state, so any present journal refuses the work;
// one that cannot be read leaves the answer unknown. The gate only reads.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/recovery/watched_journal.h"

namespace vantora::networkhost::recovery {

inline constexpr std::string_view kGateRecoveryRequired = "recovery_required";
inline constexpr std::string_view kGateRecoveryUnknown = "recovery_unknown";

class RecoveryGate {
 public:
  // The route journal (and its adapter intent) alone.
  static Result<RecoveryGate> New(std::shared_ptr<const RecoveryJournal> journal);
  // Plus zero to two DNS journals, IPv4 first. Every watched path differs from every other,
  // ignoring letter case; else ErrRecoveryInvalid.
  static Result<RecoveryGate> NewWithDNS(std::shared_ptr<const RecoveryJournal> journal,
                                         std::vector<std::shared_ptr<const WatchedJournal>> dns);
  // Plus the egress filter journal, read first.
  static Result<RecoveryGate> NewWithTrafficFilter(
      std::shared_ptr<const RecoveryJournal> journal, std::shared_ptr<const WatchedJournal> filter,
      std::vector<std::shared_ptr<const WatchedJournal>> dns);

  // OK when nothing is pending; ErrRecoveryBlocked when a journal is present; the context's or
  // the first unreadable journal's error otherwise. Reads filter, DNS, adapter, route, in order,
  // and stops at the first present record or error.
  Status Allow(const Context& ctx) const;
  // "" when nothing is pending, "recovery_required" when a journal is present,
  // "recovery_unknown" when one cannot be read.
  std::string State() const;
  // The watched paths: the route journal, its adapter intent, the DNS journals in order and the
  // egress filter journal when there is one. Empty without a route journal.
  std::vector<std::filesystem::path> WatchedPaths() const;

 private:
  // Present / absent / error of each journal in gate order, until the first present or error.
  Result<bool> AnyPresent() const;

  std::shared_ptr<const RecoveryJournal> journal_;
  std::vector<std::shared_ptr<const WatchedJournal>> dns_;
  std::shared_ptr<const WatchedJournal> filter_;
};

}  // namespace vantora::networkhost::recovery
