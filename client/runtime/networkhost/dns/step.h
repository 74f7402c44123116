// One DNS takeover of one address family of the tunnel interface as a reversible network step:
// Prepare proves that the live setting is the recorded "before" and that no journal of the
// family is outstanding; Apply journals the intent, changes the setting by compare-and-set and
// marks the journal "applied"; Verify proves the desired setting and the journal still hold;
// Rollback writes "before" back (only a change this step saw confirmed) and clears the journal.
// A crash at any point leaves a journal from which DNS recovery can decide what to do.
//
// Calling order: Prepare once, Apply once, Verify any number of times; Rollback at any time and
// again after a failed rollback. One thread at a time; the journal takes its own lock.
#pragma once

#include <memory>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/dns/journal_record.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/routesteps/steps.h"

namespace vantora::networkhost::dns {

class DNSStep : public routes::NetworkStep {
 public:
  // Nothing is checked here; Prepare checks. `record` is the "intent" record the step journals.
  DNSStep(std::shared_ptr<DNSMutator> mutator, std::shared_ptr<DNSRecoveryJournal> journal,
          DNSRecoveryRecord record);

  // ErrRecoveryInvalid for a second Prepare, a closed step or a missing part; the record's
  // validation error; ErrRecoveryPending when the family's journal exists (the live setting is
  // not read then); the mutator's error; ErrDNSOwnershipConflict when the live setting is not
  // "before".
  Status Prepare(const Context& ctx) override;
  // ErrRecoveryInvalid unless prepared and not yet applied or closed (checked before the
  // context); then the journal's and the mutator's errors unchanged. A failed mutator leaves the
  // step published with its "intent" journal; the caller rolls back.
  Status Apply(const Context& ctx) override;
  // ErrDNSApplyUncertain before a confirmed Apply or after Rollback; ErrRecoveryStale when the
  // journal is gone or changed (looked at before and after the live read);
  // ErrDNSOwnershipConflict when the live setting is not "desired".
  Status Verify(const Context& ctx) override;
  // Nothing to do before the journal was published or once closed. Otherwise the journal must
  // still hold the step's record (ErrRecoveryStale); the live setting decides: "before" again
  // clears the journal without writing; "desired" is written back only after a confirmed Apply
  // (else ErrDNSApplyUncertain, journal kept); anything else is the decision's error.
  Status Rollback(const Context& ctx) override;
  std::string Name() const override;

  // The record on disk as this step last wrote it ("applied" after a complete Apply).
  const DNSRecoveryRecord& record() const { return record_; }

 private:
  // Loads the journal: its error, or ErrRecoveryStale unless it holds exactly record_.
  Status JournalHoldsRecord() const;

  std::shared_ptr<DNSMutator> mutator_;
  std::shared_ptr<DNSRecoveryJournal> journal_;
  DNSRecoveryRecord record_;
  bool prepared_ = false;
  bool published_ = false;
  bool applied_ = false;
  bool closed_ = false;
};

}  // namespace vantora::networkhost::dns
