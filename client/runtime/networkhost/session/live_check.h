// The combined live recovery check of a managed tunnel: while the tunnel runs it proves that the
// adapter intent, the route journal and the route table still say exactly what the session
// journaled, changing nothing and never waiting behind a busy session. The adapter intent is
// read before and after the route checks, and the route journal before and after the table, so
// a writer that ran in between makes the check fail.
#pragma once

#include <functional>
#include <memory>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"

namespace vantora::networkhost::session {

// The two live checks of a running (leased) route session.
class activeRecoveryChecks {
 public:
  virtual ~activeRecoveryChecks() = default;
  virtual Status checkActiveJournal(const Context& ctx) = 0;
  virtual Status checkActiveRoutes(const Context& ctx) = 0;
};

using LiveRecoveryCheck = std::function<Status(const Context&)>;

// Builds the check over the route journal (which must outlive it), the schema-2 adapter intent
// captured now and the leased session. When run: ErrRecoveryInvalid without a journal, with an
// intent of another schema or without a session; ErrRecoveryStale when the adapter intent on
// disk is gone or differs; else the first error of the session's journal, route and journal
// checks.
LiveRecoveryCheck liveRecoveryCheck(const recovery::RecoveryJournal* journal,
                                    recovery::AdapterIntent expected,
                                    std::shared_ptr<activeRecoveryChecks> leased);

}  // namespace vantora::networkhost::session
