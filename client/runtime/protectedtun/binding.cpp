/*
 * Compares a profile with the prepared configuration and puts a proof that the configuration is
 * unchanged around a start or a health check. Both wrappers are closures that own what they were
 * given and share no state, so each call proves everything anew.
 */
#include "client/runtime/protectedtun/binding.h"

#include "client/runtime/protectedtun/sealed_configuration.h"

namespace vantora::protectedtun {
namespace {

Error Unconfirmed() { return Error(kConfigurationUnconfirmed); }

}  // namespace

Status AdmitProfile(const Configuration& c, const profile::Profile& p) {
  const Error refused(kConfigurationInvalid);
  // Without this, a port of 0 on both sides would count as a match.
  if (!Validate(c)) return refused;
  if (!p.Tun || !p.Tun->Enabled) return refused;
  if (p.Engine != c.engine || p.Transport != c.transport || p.Server.Host != c.endpoint_ipv4 ||
      p.Server.Port != c.endpoint_port) {
    return refused;
  }
  if (p.HealthURL != c.health_url) return refused;
  if (p.Tun->AutoRoute || p.Tun->StrictRoute || !p.Tun->DNS.empty()) return refused;
  if (p.Routing && (p.Routing->Mode != profile::kRoutingAllProxy || !p.Routing->Domains.empty() ||
                    !p.Routing->CIDRs.empty())) {
    return refused;
  }
  return OkStatus();
}

TunStart BindPreparedTunProfile(TunStart start, UnchangedCheck unchanged,
                                Configuration configuration) {
  return [start = std::move(start), unchanged = std::move(unchanged),
          configuration = std::move(configuration)](const Context& ctx, std::string_view id,
                                                    const profile::Profile& p) -> BoundTunStart {
    if (ctx.Done() || !start || !unchanged) return {nullptr, Unconfirmed()};
    // Admission comes first, so a refused profile costs no proof; its own error text is replaced
    // here.
    if (!AdmitProfile(configuration, p) || !unchanged(ctx)) return {nullptr, Unconfirmed()};
    BoundTunStart started = start(ctx, id, p);
    // The tunnel may already be running, so the caller gets it back and can close it.
    if (ctx.Done() || !unchanged(ctx)) return {std::move(started.tunnel), Unconfirmed()};
    return started;
  };
}

TunHealth BindPreparedTunHealth(TunHealth health, UnchangedCheck unchanged) {
  return [health = std::move(health), unchanged = std::move(unchanged)](
             const Context& ctx, std::string_view id) -> Status {
    if (ctx.Done() || !health || !unchanged || !unchanged(ctx)) return Unconfirmed();
    // A failed check returns at once, without the second proof.
    if (Status checked = health(ctx, id); !checked) return checked;
    if (ctx.Done() || !unchanged(ctx)) return Unconfirmed();
    return OkStatus();
  };
}

}  // namespace vantora::protectedtun
