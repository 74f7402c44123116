// The DNS recovery journal of one address family: a file that exists from before the tunnel
// adapter's DNS servers are changed until the old setting is proven back. Created once by
// linking a finished file, advanced only from intent to applied, removed only after the
// caller's proof and while the file still holds the record the caller expects.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/journal/journal.h"
#include "client/runtime/networkhost/dns/configuration.h"
#include "client/runtime/networkhost/dns/inactive_reader.h"
#include "client/runtime/networkhost/dns/journal_record.h"

namespace vantora::networkhost::dns {

// The journal names, both in the machine data folder.
inline constexpr std::string_view kIPv4JournalName = "network.dns.ipv4.recovery.json";
inline constexpr std::string_view kIPv6JournalName = "network.dns.ipv6.recovery.json";

class DNSRecoveryJournal {
 public:
  // Use NewDNSRecoveryJournal; `path` is already checked and cleaned.
  explicit DNSRecoveryJournal(std::filesystem::path path);
  DNSRecoveryJournal(const DNSRecoveryJournal&) = delete;
  DNSRecoveryJournal& operator=(const DNSRecoveryJournal&) = delete;

  const std::filesystem::path& Path() const { return journal_.path(); }

  // The record, or nothing for a missing file or folder. A file that exists but cannot be read
  // or is not a valid record is an error, which callers must treat as undecided, never as
  // absence.
  Result<std::optional<DNSRecoveryRecord>> Load() const;

  // Creates the journal from a valid schema-1 or "intent" record, making the folder (0700) when
  // missing. An existing journal, whatever it holds, gives ErrRecoveryPending and stays as it is.
  Status Begin(const DNSRecoveryRecord& record);

  // Moves the journal from `expected` (schema 1 or "intent") to schema 2 "applied" and returns
  // the record now on disk. The file must equal `expected` before and after the new file is
  // written, else ErrRecoveryStale. `ctx` bounds the retries of the replacement.
  Result<DNSRecoveryRecord> MarkApplied(const Context& ctx, const DNSRecoveryRecord& expected);

  // Removes the journal when `current`, the live setting, is the plan's before configuration
  // again and the file still equals `expected`, whatever its stage. A live setting that still
  // shows the desired servers gives ErrRecoveryPending and keeps the file; one that is neither
  // gives the restore decision's error; a changed file gives ErrRecoveryStale.
  Status ClearRestored(const DNSRecoveryRecord& expected, const DNSConfiguration& current);

  // Removes the journal of an interface that no longer exists: under the journal's lock the
  // file must equal `expected`, the observation of its "before" must pass inactiveDNSRestored,
  // the context must still be live and the file must equal `expected` once more. A missing or
  // changed file is ErrRecoveryStale; an invalid `expected` or no reader ErrRecoveryInvalid.
  Status ClearInactive(const Context& ctx, const DNSRecoveryRecord& expected,
                       const InactiveDNSReader& observe);

 private:
  journal::Journal<DNSRecoveryRecord> journal_;
};

// The path must be absolute and name a file once cleaned (a volume root is refused), else
// ErrRecoveryInvalid. Touches no file.
Result<std::shared_ptr<DNSRecoveryJournal>> NewDNSRecoveryJournal(
    const std::filesystem::path& path);

}  // namespace vantora::networkhost::dns
