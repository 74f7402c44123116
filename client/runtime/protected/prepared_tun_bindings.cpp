/*
 * Ties the managed tunnel to the one profile that the sealed configuration allows. Admission
 * compares a parsed profile with the configuration field by field. The start wrapper parses,
 * admits and proves the file unchanged before it starts the tunnel, then proves it again; the
 * health wrapper puts the same two proofs around a check.
 */
#include "client/runtime/protected/prepared_tun_bindings.h"

#include <utility>

#include "client/runtime/profile/parse.h"
#include "client/runtime/protectedtun/sealed_configuration.h"

namespace vantora::protecteddeploy {
namespace {

Error Unconfirmed() { return Error(protectedtun::kConfigurationUnconfirmed); }

}  // namespace

Status AdmitProtectedTunProfile(const protectedtun::Configuration& configuration,
                                const profile::Profile& profile) {
  const Error refused(protectedtun::kConfigurationInvalid);
  // Comes first, so a profile is never admitted for matching a configuration that is itself
  // invalid.
  if (!protectedtun::Validate(configuration)) return refused;
  if (!profile.Tun || !profile.Tun->Enabled) return refused;
  if (profile.Engine != configuration.engine || profile.Transport != configuration.transport ||
      profile.Server.Host != configuration.endpoint_ipv4 ||
      profile.Server.Port != configuration.endpoint_port) {
    return refused;
  }
  if (profile.HealthURL != configuration.health_url) return refused;
  if (profile.Tun->AutoRoute || profile.Tun->StrictRoute || !profile.Tun->DNS.empty()) {
    return refused;
  }
  // A profile without a routing section passes; one that has it must send everything through the
  // proxy with no exceptions listed.
  if (profile.Routing && (profile.Routing->Mode != profile::kRoutingAllProxy ||
                          !profile.Routing->Domains.empty() || !profile.Routing->CIDRs.empty())) {
    return refused;
  }
  return OkStatus();
}

ManagedStartOperation BindPreparedTunProfile(ManagedStartOperation start, UnchangedCheck unchanged,
                                             protectedtun::Configuration configuration) {
  // The closure owns the operation, the proof and the configuration, so it can outlive this call.
  return [start = std::move(start), unchanged = std::move(unchanged),
          configuration = std::move(configuration)](
             const Context& ctx, const engine::EngineProfile& view,
             const std::string& session_id) -> engine::TunnelStart {
    if (ctx.Done() || !start || !unchanged) return {nullptr, Unconfirmed()};
    Result<profile::Profile> parsed = profile::Parse(view.encoding);
    if (!parsed || !AdmitProtectedTunProfile(configuration, *parsed)) {
      return {nullptr, Unconfirmed()};
    }
    // Proven after parsing and admission, right before the start, to keep the gap between proof
    // and use short.
    if (!unchanged(ctx)) return {nullptr, Unconfirmed()};
    engine::TunnelStart started = start(ctx, view, session_id);
    // The tunnel is handed back with the error because it may already be running and the caller
    // needs it to close it. This error also replaces one that the start itself returned.
    if (ctx.Done() || !unchanged(ctx)) return {started.tunnel, Unconfirmed()};
    return started;
  };
}

ManagedHealthOperation BindPreparedTunHealth(ManagedHealthOperation health,
                                             UnchangedCheck unchanged) {
  return [health = std::move(health), unchanged = std::move(unchanged)](
             const Context& ctx, const std::string& session_id) -> Status {
    if (ctx.Done() || !health || !unchanged) return Unconfirmed();
    if (!unchanged(ctx)) return Unconfirmed();
    // Returned before the second proof, so a failed check keeps its own error even if the file has
    // changed meanwhile.
    if (Status checked = health(ctx, session_id); !checked) return checked;
    if (ctx.Done() || !unchanged(ctx)) return Unconfirmed();
    return OkStatus();
  };
}

}  // namespace vantora::protecteddeploy
