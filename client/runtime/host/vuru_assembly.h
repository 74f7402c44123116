// The service host's VPN session: the one VuruVPN built with every hook the service gives it
// (crash protection, engine factory, subscription pipeline, settings file, UI process watcher,
// clock check, conflict resolver), the retirement of the engine an earlier run left, and the
// binding of the session into the host's network lifecycle.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "client/runtime/host/network_control.h"
#include "client/runtime/host/task_group.h"
#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/profile/subscription/http_client.h"
#include "client/runtime/service/data_dir.h"
#include "client/runtime/vuru/engine/probe_round.h"
#include "client/runtime/vuru/session/engine.h"
#include "client/runtime/vuru/session/protection.h"
#include "client/runtime/vuru/session/recovered_owner.h"
#include "client/runtime/vuru/session/settings_file.h"
#include "client/runtime/vuru/session/update_resume.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

namespace vantora::networkhost::protection {
class VuruCrashProtection;
}  // namespace vantora::networkhost::protection

namespace vantora::profile::subscription {
class Manager;
}  // namespace vantora::profile::subscription

namespace vantora::vuru {
class VuruRoutingTrace;
}  // namespace vantora::vuru

namespace vantora::host {

inline constexpr std::string_view kVuruProtectionStartupFailed = "vuru_protection_startup_failed";
inline constexpr std::string_view kVuruSubscriptionStoreUnavailable =
    "vuru_subscription_store_unavailable";
inline constexpr std::string_view kVuruOwnerOrUnknownRemains = "vuru_owner_or_unknown_remains";
inline constexpr std::string_view kNetworkNotIdle = "network_not_idle";
inline constexpr std::string_view kVuruActiveOrRecoveryRequired =
    "vuru_vpn_active_or_recovery_required";

// Budgets of the assembly's own steps.
inline constexpr Duration kVuruProtectionStartBudget = std::chrono::seconds(20);
inline constexpr Duration kVuruLeftoverStopBudget = std::chrono::seconds(20);
inline constexpr Duration kVuruExpiredStopBudget = std::chrono::seconds(30);
inline constexpr Duration kVuruUIExitStopBudget = std::chrono::seconds(10);
inline constexpr Duration kVuruClockSkewThreshold = std::chrono::seconds(120);
inline constexpr int kVuruReconnectAttempts = 4;

// What the engine's parts are built with.
struct VuruEngineEnvironment {
  std::filesystem::path engines;    // the folder of the Xray core and its build record
  std::filesystem::path work_root;  // the engine work folder
  std::filesystem::path marker;     // the owner marker in it
  // The session's crash protection, whose overlay the engine's health check sets: as the
  // session sees it, and the host's own object behind it.
  std::shared_ptr<vuru::VuruVPNProtection> protection;
  std::shared_ptr<networkhost::protection::VuruCrashProtection> crash_protection;
  // One probe round over the host's shared cache of probe host addresses.
  vuru::VuruProbeRound probe_round;
  // The session's application routing trace: every engine start resets it and feeds it the
  // core's access log; the support report takes its snapshot.
  std::shared_ptr<vuru::VuruRoutingTrace> routing_trace;
};

// The engine's parts, built elsewhere and handed to the assembly.
struct VuruAssemblyParts {
  std::function<vuru::VuruVPNEngineFactory(const VuruEngineEnvironment&)> engine_factory;
  // The engine object that owns an earlier run's adapter (the marker's, or by the naming rule).
  std::function<Result<std::shared_ptr<vuru::VuruVPNEngine>>(const VuruEngineEnvironment&,
                                                             const vuru::VuruRecoveredOwner&)>
      recovered_engine;
  std::function<vuru::VuruProbeRound()> probe_round;
  // Proves that no engine process, adapter or route of the engine remains (the engine's
  // read-only absence check on an engine object that knows only its executable).
  std::function<Status(const Context&, const VuruEngineEnvironment&)> absence_proof;
  // Proves, without changing anything, that no filtering sublayer or filter of this install's
  // engine remains ("vuru_wfp_remains").
  std::function<Status(const Context&, const VuruEngineEnvironment&)> firewall_proof;
  std::function<Status(const Context&, std::string_view app_name)> resolve_conflict;
  // Fills the engines' shared validation cache at host start: called once the left-over engine
  // is retired, it returns the job the host runs on a task of its own (a launch waits for it
  // from this call on). May be empty, and may return an empty job.
  std::function<std::function<void()>(const Context&, const VuruEngineEnvironment&)> warm_up;
};

// The parts the host runs with.
VuruAssemblyParts DefaultVuruAssemblyParts();

struct VuruAssemblyOptions {
  std::filesystem::path engines;
  // The engine work folder, open and checked; the session keeps it open.
  service::DataDir work_root;
  VuruAssemblyParts parts = DefaultVuruAssemblyParts();
  // Test settings of the subscription client (a trusted test CA, where to connect).
  profile::subscription::HttpClientOptions subscription_http = {};
  // Where the assembly's own lines go (a marker it could not decode); standard error by default.
  std::function<void(std::string_view line)> log = nullptr;
  Clock* clock = nullptr;
  // The install folder (the client programs, owner.sid, build-manifest.json): the support
  // report reads it.
  std::filesystem::path install;
  // The support report's Downloads folder in place of the caller's. Test programs only.
  std::optional<std::filesystem::path> report_downloads = std::nullopt;
  // The strict mode the session starts with in place of the settings file's: an offline upgrade
  // that is strict by the update resume record must not have its guard wiped at start-up.
  std::optional<bool> strict_mode = std::nullopt;
};

class VuruServiceSession;

// Runs the controller's Stop from the subscription manager's expiry hook. The hook runs inside a
// connect or reconnect that holds the session's operation lease, which Stop waits for, so the
// stop runs on a task of its own: the caller's connect ends (its session's life is cancelled by
// Stop's first half) and gives the lease back.
class VuruExpiryStopper {
 public:
  explicit VuruExpiryStopper(Clock& clock) : clock_(clock) {}
  ~VuruExpiryStopper() { tasks_.Join(); }
  void Bind(std::weak_ptr<vuru::VuruVPN> vpn);
  // Never waits for the lease.
  void Expired();
  void Join() { tasks_.Join(); }

 private:
  Clock& clock_;
  std::mutex mu_;
  std::weak_ptr<vuru::VuruVPN> vpn_;
  TaskGroup tasks_;
};

// The host's network admission, bound after the controller is built.
class VuruAdmission {
 public:
  Result<std::function<void()>> Admit(const Context& ctx);
  void Set(std::function<Result<std::function<void()>>(const Context&)> admit);

 private:
  std::mutex mu_;
  std::function<Result<std::function<void()>>(const Context&)> admit_;
};

// The controller and everything the assembly keeps for it: the protection, the settings writers,
// the subscription manager and the background tasks (UI watchers, expiry stops, the update
// resume), all ended and joined by Close.
class VuruServiceSession {
 public:
  ~VuruServiceSession();

  const std::shared_ptr<vuru::VuruVPN>& vpn() const { return vpn_; }
  fs::Folder work_root() const { return work_root_.folder(); }
  vuru::VuruSettingsFile& settings() { return *settings_; }
  VuruAdmission& admission() { return *admission_; }
  const std::shared_ptr<vuru::VuruVPNProtection>& protection() const { return protection_; }
  vuru::VuruUpdateResumer& resumer() { return *resumer_; }
  const std::shared_ptr<vuru::VuruRoutingTrace>& routing_trace() const { return routing_trace_; }
  // The error the start-up cleanup left (the status says recovery_required), if any.
  const std::optional<Error>& leftover_error() const { return leftover_error_; }

  // `watchUIProcess`: when `pid` can be opened, stops a non-strict session named `session_id`
  // once that process ends.
  void WatchUIProcess(std::string_view session_id, int64_t pid);
  // Ends the watchers and other tasks (they are joined); the controller stays usable.
  void Close();

 private:
  friend Result<std::shared_ptr<VuruServiceSession>> newServiceVuruVPN(VuruAssemblyOptions options);
  VuruServiceSession() = default;

  Clock* clock_ = nullptr;
  service::DataDir work_root_;
  std::shared_ptr<vuru::VuruVPN> vpn_;
  std::shared_ptr<vuru::VuruVPNProtection> protection_;
  std::unique_ptr<vuru::VuruSettingsFile> settings_;
  std::shared_ptr<profile::subscription::Manager> manager_;
  std::shared_ptr<VuruAdmission> admission_ = std::make_shared<VuruAdmission>();
  std::shared_ptr<VuruExpiryStopper> expiry_;
  std::unique_ptr<vuru::VuruUpdateResumer> resumer_;
  std::shared_ptr<vuru::VuruRoutingTrace> routing_trace_;
  std::optional<Error> leftover_error_;
  ScopedContext life_ = WithCancel(Context::Background());
  TaskGroup watchers_;
};

// watchUIProcess: nothing when `pid` is 0 or less or cannot be opened; otherwise a task of
// `tasks` waits (until `life` ends) for that process to end and then stops the session named
// `session_id` within 10 s, unless the session is strict, another one or idle by then.
void watchUIProcess(TaskGroup& tasks, const Context& life, std::shared_ptr<vuru::VuruVPN> vpn,
                    Clock& clock, std::string_view session_id, int64_t pid);

// newServiceVuruVPN: reads the owner marker (a marker that does not decode stands for an unknown
// owner: the engine's adapter is retired by its naming rule), the settings' strict mode, creates
// the crash protection (vuru_protection_startup_failed), opens the subscription store
// (vuru_subscription_store_unavailable), fills the hooks, and retires the left-over engine before
// it returns. Fails with the marker's vuru_recovery_marker_unreadable, or
// vuru_recovery_marker_invalid for a marker that names a foreign adapter.
Result<std::shared_ptr<VuruServiceSession>> newServiceVuruVPN(VuruAssemblyOptions options);

// bindVuruVPN: the session's connects and reconnect restarts take the network lifecycle lock by
// try-lock; the network's guard refuses other work while the session is not idle, and the
// network counts as idle only when the session is too.
void bindVuruVPN(VuruServiceSession& session, const std::shared_ptr<NetworkControl>& network);

}  // namespace vantora::host
