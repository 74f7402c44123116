// The life of one persistent crash guard: arm (journal first, then the firewall objects), verify
// after a crash or before a tunnel, and release (objects first, the journal only after two
// audits prove them gone). Every operation holds a network lifecycle lease; arming and releasing
// also pass the recovery gate.
#pragma once

#include <memory>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/recovery/gate.h"

namespace vantora::networkhost::crashguard {

// The phrase a release must be given, compared exactly.
inline constexpr std::string_view kReleaseConfirmation = "HPUONCD_APHAXJW_VSNHE_WBTFH";

class CrashGuardController {
 public:
  // ErrRecoveryInvalid when a part is missing, the gate watches no route journal, or the guard
  // journal's path is one the gate watches (ignoring letter case). Owns none of them.
  static Result<std::unique_ptr<CrashGuardController>> New(
      std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
      std::shared_ptr<const recovery::RecoveryGate> gate,
      std::shared_ptr<CrashGuardJournal> journal, std::shared_ptr<CrashGuardBackend> backend);

  Status Arm(const Context& ctx, const CrashGuardRecord& record);
  Status VerifyAfterCrash(const Context& ctx);
  Status VerifyBeforeTunnel(const Context& ctx);
  Status Release(const Context& ctx, std::string_view confirmation);

 private:
  CrashGuardController(std::shared_ptr<ownership::NetworkLifecycle> lifecycle,
                       std::shared_ptr<const recovery::RecoveryGate> gate,
                       std::shared_ptr<CrashGuardJournal> journal,
                       std::shared_ptr<CrashGuardBackend> backend);

  Result<CrashGuardInventory> Inspect(const Context& ctx, const CrashGuardRecord& record);
  Status Verify(const Context& ctx, const CrashGuardRecord& record);
  Status VerifyUnder(const Context& ctx, std::string_view operation);
  // The journal holds exactly `record`, else ErrRecoveryStale.
  Status JournalHolds(const CrashGuardRecord& record);

  std::shared_ptr<ownership::NetworkLifecycle> lifecycle_;
  std::shared_ptr<const recovery::RecoveryGate> gate_;
  std::shared_ptr<CrashGuardJournal> journal_;
  std::shared_ptr<CrashGuardBackend> backend_;
};

}  // namespace vantora::networkhost::crashguard
