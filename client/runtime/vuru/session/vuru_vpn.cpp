/*
 * Forwards each call on the controller to the part that does the work: connecting, stopping,
 * monitoring or reporting. The parts share one core with a single lock, and the only logic kept
 * here is the choice of flags, the handling of unset hooks and the order of teardown.
 */
#include "client/runtime/vuru/session/vuru_vpn.h"

#include <mutex>
#include <utility>

namespace vantora::vuru {

VuruVPN::VuruVPN(VuruVPNOptions options, VuruVPNEngineFactory factory,
                 std::shared_ptr<VuruVPNEngine> leftover, Clock& clock)
    : core_(std::move(options), std::move(factory), std::move(leftover), clock),
      monitor_(core_),
      connector_(core_, monitor_),
      stopper_(core_, monitor_),
      report_(core_) {}

// Marks the controller closed and cancels a session, if there is one, under the lock, then joins
// the monitor with the lock dropped, so a monitor that needs the lock to finish can still get it.
VuruVPN::~VuruVPN() {
  {
    std::lock_guard lock(core_.mu);
    core_.state.closed = true;
    if (core_.state.cancel) core_.state.cancel->Cancel();
    core_.WipeReconnectParamsLocked();
  }
  monitor_.Join();
}

vantora::Status VuruVPN::RetireLeftover(const Context& ctx) { return stopper_.RetireLeftover(ctx); }

vantora::Status VuruVPN::Connect(const Context& ctx, std::string_view request) {
  return connector_.Connect(ctx, request, /*resume=*/false);
}

vantora::Status VuruVPN::ResumeConnect(const Context& ctx, std::string_view request) {
  return connector_.Connect(ctx, request, /*resume=*/true);
}

vantora::Status VuruVPN::Stop(const Context& ctx, std::string_view session_id) {
  return stopper_.Stop(ctx, session_id);
}

vantora::Status VuruVPN::Shutdown(const Context& ctx) { return stopper_.Shutdown(ctx); }

vantora::Status VuruVPN::ReleaseProtection(const Context& ctx) {
  return stopper_.ReleaseProtection(ctx);
}

vantora::Status VuruVPN::SetStrictMode(bool enabled) { return stopper_.SetStrictMode(enabled); }

vantora::Status VuruVPN::PrepareUninstall(const Context& ctx, const AbsenceCheck& absent) {
  return stopper_.PrepareOfflineTeardown(ctx, absent, /*keep_strict_guard=*/false);
}

vantora::Status VuruVPN::PrepareUpgrade(const Context& ctx, const AbsenceCheck& absent,
                                        bool keep_strict_guard) {
  return stopper_.PrepareOfflineTeardown(ctx, absent, keep_strict_guard);
}

vantora::Status VuruVPN::SetAutoConnect(bool enabled) {
  // An unset hook counts as success here, while a report without its hook is an error, since there
  // is no text to return.
  if (!core_.options.hooks.SetAutoConnect) return OkStatus();
  return core_.options.hooks.SetAutoConnect(enabled);
}

Result<std::string> VuruVPN::CollectReport(const Context& ctx, std::string_view params,
                                           uintptr_t pipe_handle) {
  if (!core_.options.hooks.CollectReport) return Error("method_not_supported");
  return core_.options.hooks.CollectReport(ctx, params, pipe_handle);
}

vantora::Status VuruVPN::ResolveConflict(const Context& ctx, std::string_view app_name) {
  if (!core_.options.hooks.ResolveConflict) return OkStatus();
  return core_.options.hooks.ResolveConflict(ctx, app_name);
}

vantora::Status VuruVPN::TriggerRetry() { return monitor_.TriggerRetry(); }

void VuruVPN::PowerEvent(bool suspend) { monitor_.PowerEvent(suspend); }

VuruVPNStatus VuruVPN::Status() { return report_.Status(); }

bool VuruVPN::Idle() { return report_.Idle(); }

// The returned text can hold the subscription link.
std::string VuruVPN::ReconnectParams() { return report_.ReconnectParams(); }

}  // namespace vantora::vuru
