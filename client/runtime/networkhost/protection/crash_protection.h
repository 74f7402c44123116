// The kill switch of the VPN session: in strict mode the persistent crash guard (journaled, kept
// across crashes and reboots) with a permit overlay held in a dynamic session of this process, so
// that when the process dies the overlay goes and the guard keeps blocking; in non-strict mode
// only the soft DNS admission check. Holds the machine's network owner lease from construction
// until Close.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/networkhost/protection/overlay.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::protection {

inline constexpr std::string_view kOverlaySessionName = "Vantora vuru temporary permissions";
inline constexpr std::string_view kUnconfirmedLogPrefix = "wfp_protection_unconfirmed details=";

// The engine's absence check: succeeds only when no engine, adapter, route or rule of it is left.
using AbsenceCheck = std::function<Status(const Context& ctx)>;
// Timing hook: stage name ("tun_wfp_commit", "bootstrap_wfp_begin", ...) and time since the last.
using TraceHook = std::function<void(std::string_view stage, std::chrono::nanoseconds elapsed)>;
// Where a competing-filter report is written once per distinct report.
using ReportLog = std::function<void(std::string_view line)>;

// What the engine's health check hands to PermitWithCoexistence.
struct PermitRequest {
  std::string binary;  // full path of the engine executable
  std::vector<VuruEndpoint> endpoints;
  uint64_t luid = 0;
  bool direct = false;
  bool lan = false;
  std::vector<VuruRoutedPrefix> routed;
  std::vector<VuruServiceTransport> vpn_services;
};

class VuruCrashProtection {
 public:
  // Acquires the owner lease on <ProgramData>\Vantora, binds the journals there and runs the
  // start-up recovery: non-strict wipes every product firewall object and the guard journal; a
  // journaled guard comes up pending (active when still complete); product guards without a
  // journal fail with ErrTrafficFilterUnconfirmed. On any failure the lease is released.
  // ErrRecoveryInvalid without an absence check, before anything is touched.
  static Result<std::unique_ptr<VuruCrashProtection>> New(const Context& ctx, AbsenceCheck absent,
                                                          std::optional<bool> strict = {});

  ~VuruCrashProtection();
  VuruCrashProtection(const VuruCrashProtection&) = delete;
  VuruCrashProtection& operator=(const VuruCrashProtection&) = delete;

  // Set right after construction, never changed afterwards.
  TraceHook trace_connect;
  // The standard error log of the host unless replaced right after construction.
  ReportLog report_log;

  void SetStrictMode(bool strict);
  bool Required() const;
  bool Active() const;
  bool Pending() const;
  std::optional<std::string> ProtectionDetails() const;

  Status Arm(const Context& ctx);
  // Takes over, in strict mode, the journaled guard that the start-up recovery found and that
  // nothing has touched since, for the session starting now: the engine's absence is checked and
  // the guard proven complete, but it is never lifted, so nothing passes between the host that
  // left it and this session. ErrRecoveryPending without such a guard or outside strict mode.
  Status AdoptGuard(const Context& ctx);
  Status Verify(const Context& ctx);
  Status Release(const Context& ctx);
  Status CloseOverlay(const Context& ctx);
  // Closes the overlay and the owner lease; never releases the guard. The same result every time.
  Status Close();

  // Replaces the overlay in one transaction, proven before and after the commit; a failure
  // before the commit keeps the previous overlay. Non-strict: only checks nothing is pending.
  Status PermitWithCoexistence(const Context& ctx, const PermitRequest& request);

 private:
  VuruCrashProtection() = default;

  Status RecoverStartup(const Context& ctx, bool strict);
  Status VerifyLocked(const Context& ctx);
  Status CloseOverlayLocked(const Context& ctx);
  Status PermitStrictLocked(const Context& ctx, const PermitRequest& request,
                            const std::function<void(std::string_view)>& mark);
  void RememberCoexistence(const Status& result);
  bool LeaseHeld() const;

  mutable std::mutex mu_;
  std::shared_ptr<ownership::NetworkOwnerLease> owner_;
  std::shared_ptr<crashguard::CrashGuardBackend> backend_;
  std::unique_ptr<crashguard::CrashGuardController> controller_;
  std::shared_ptr<crashguard::CrashGuardJournal> journal_;
  crashguard::CrashGuardRecord record_;
  std::unique_ptr<platform::WfpSession> session_;
  std::vector<platform::WfpFilter> rules_;
  bool active_ = false;
  bool pending_ = false;
  bool close_uncertain_ = false;
  bool closed_ = false;
  Status close_err_;
  AbsenceCheck absent_;
  bool strict_mode_ = false;
  bool session_strict_mode_ = false;
  std::optional<std::string> coexistence_details_;
  // The competing-filter report met by the operation running now; RememberCoexistence takes it.
  std::optional<std::string> found_report_;
};

}  // namespace vantora::networkhost::protection
