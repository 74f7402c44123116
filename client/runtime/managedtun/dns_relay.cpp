// The managed starts with the owned DNS relay: validation, construction of the relay, the filter
// and the DNS policy, and the hooks they add to the start.
#include "client/runtime/managedtun/dns_relay.h"

#include <array>
#include <mutex>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/managedtun/dataplane.h"
#include "client/runtime/managedtun/health.h"
#include "client/runtime/managedtun/nimbar.h"
#include "client/runtime/managedtun/startup_error.h"
#include "client/runtime/managedtun/startup_filter.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/networkhost/dns/barrier_policy.h"
#include "client/runtime/networkhost/dns/system_probe.h"
#include "client/runtime/networkhost/egress/rule_conditions.h"
#include "client/runtime/profile/compile/ingress.h"
#include "client/runtime/resolver/doh.h"
#include "client/runtime/resolver/errors.h"
#include "client/runtime/resolver/relay.h"

namespace vantora::managedtun {

namespace dns = networkhost::dns;
namespace egress = networkhost::egress;
using journal::ErrRecoveryInvalid;

namespace {

// Prepares and launches managed starts whose DNS goes through the owned relay. Both starters check
// their ports and engine, draw an ingress password, derive the filter endpoint and let
// prepareManagedDNSRelay fill the dependency table and the stop binding, which
// prepareManagedDNSStop and startManagedProfile then take over. The preparation mostly installs
// closures that run later in the pipeline, so they capture by value or through shared pointers. No
// engine process exists at that point: a shared LoadedEngine slot, filled by the wrapped process
// factory, lets the DNS readiness and the filter find it afterwards.
const netaddr::Address kRelayAddress = *netaddr::Address::Parse("127.0.0.1");
constexpr std::string_view kRemoteOutbound = "remote";

bool PrivateAddress(const netaddr::Address& a) {
  const std::array<uint8_t, 4> b = a.As4();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The engine the pipeline loaded, written once at stage load_engine.
struct LoadedEngine {
  // Guards process between the factory wrapper that stores it and the state callbacks that read
  // it. It is mutable so that the const Get can lock it.
  mutable std::mutex mu;
  std::shared_ptr<ManagedProcess> process;

  // Hands out a copy of the shared pointer, so the caller keeps the process alive and can ask for
  // its state after the lock is released.
  std::shared_ptr<ManagedProcess> Get() const {
    std::lock_guard hold(mu);
    return process;
  }
};

// State of the process that must own the DNS ingress port. In a Nimbar chain that process is
// reported apart from the endpoint process, so the chain type is looked for first; another engine
// opens the ingress itself and answers with its own state.
engine::ProcessState DNSProxyState(const LoadedEngine& slot) {
  std::shared_ptr<ManagedProcess> process = slot.Get();
  // Before the engine is loaded the slot is empty and a default state is returned instead of an
  // error.
  if (!process) return {};
  if (auto* chain = dynamic_cast<nimbarManagedProcess*>(process.get())) {
    return chain->DNSProxyState();
  }
  return process->State();
}

// State of the process that the egress filter is built for. The caller says whether a chain is
// expected, unlike DNSProxyState, which detects it from the type.
engine::ProcessState EndpointState(const LoadedEngine& slot, bool nimbar) {
  std::shared_ptr<ManagedProcess> process = slot.Get();
  if (!process) return {};
  if (nimbar) {
    auto* chain = dynamic_cast<nimbarManagedProcess*>(process.get());
    // When a chain is expected but the loaded process is not one, a default state is reported
    // rather than the state of a process the filter was not meant for.
    return chain != nullptr ? chain->EndpointProcessState() : engine::ProcessState{};
  }
  return process->State();
}

// The validation rules, in their order.
bool ValidRelayConfiguration(const ManagedDNSRelayConfiguration& c,
                             const ManagedDNSStopBinding& binding, int64_t dns_port) {
  if (!c.Enabled) return false;
  // Mode 0 takes its policy from the caller, so the callback is required. Mode 1 derives the
  // policy from the native filter, so a callback is refused and everything that filter rests on
  // must be present.
  if (c.PolicyMode == 0) {
    if (!c.AdmitPolicy) return false;
  } else if (c.PolicyMode == 1) {
    if (c.AdmitPolicy || !c.NativeFiltering || c.Filtering || !c.PersistentProtection ||
        !c.CrashGuardJournal || !c.NetworkOwner) {
      return false;
    }
  } else {
    return false;
  }
  // Apply is an output of the preparation; a binding that already carries one is refused rather
  // than overwritten.
  if (binding.Apply) return false;
  // 1024 and 65535 pass, 1023 and 65536 do not. The bound also keeps the later cast to uint16_t
  // free of truncation.
  if (dns_port < 1024 || dns_port > 65535) return false;
  if (c.Probe.Name.empty() || c.Probe.Answers.empty() || c.Probe.Answers.size() > 8) return false;
  // The native filter and a filter brought by the caller are alternatives, because a single one
  // ends up in force.
  if (c.NativeFiltering && c.Filtering) return false;
  // Protection and journal come together or not at all. Later steps branch on one or the other,
  // and this equality is what makes the two tests interchangeable.
  if (c.PersistentProtection != static_cast<bool>(c.CrashGuardJournal)) return false;
  // The lease must be held at the moment of validation, not merely be present.
  if (c.PersistentProtection &&
      (!c.NativeFiltering || !c.NetworkOwner || !c.NetworkOwner->Held())) {
    return false;
  }
  return true;
}

}  // namespace

// The closure shares ownership of the filter, so the filter lives as long as the check. A null
// filter is accepted here and reported as unconfirmed when the check is called.
dns::DNSScopedCheck ManagedFilterDNSBarrier(std::shared_ptr<egress::ManagedWFPFilter> filter) {
  return [filter = std::move(filter)](const Context& ctx, const dns::DNSRecoveryScope& scope) {
    if (!filter) return Status(dns::ErrDNSPolicyUnconfirmed);
    return filter->VerifyDNSBarrier(
        ctx, networkhost::filter::EgressScope{scope.TransactionID, scope.InterfaceID,
                                              scope.InterfaceIndex});
  };
}

Result<dns::DNSScopedCheck> buildWindowsV1DNSPolicy(
    std::shared_ptr<egress::ManagedWFPFilter> filter) {
  // Refuses at build time, so a filter that cannot serve as a barrier is found during preparation
  // and not while the DNS is being switched.
  if (!filter || !filter->barrierCapable()) return dns::ErrDNSPolicyUnconfirmed;
  auto policy = std::make_shared<dns::WindowsV1DNSPolicy>(
      dns::ReadWindowsV1DNSObservation, ManagedFilterDNSBarrier(std::move(filter)));
  // Captures the shared policy, which keeps it and the filter inside it alive for as long as the
  // check is held.
  return dns::DNSScopedCheck([policy](const Context& ctx, const dns::DNSRecoveryScope& scope) {
    return policy->verify(ctx, scope);
  });
}

Result<std::string> newDNSIngressPassword() {
  std::array<uint8_t, 24> raw{};
  // A failed draw may have filled part of the buffer, so it is wiped on this path too.
  if (Status s = ids::RandomBytes(raw); !s) {
    crypto::SecureWipe(std::span<uint8_t>(raw));
    return Error(kDNSIngressEntropyFailed);
  }
  // 24 bytes divide evenly into groups of three, giving 24 / 3 * 4 = 32 characters and no padding.
  std::string text =
      crypto::Base64Encode(crypto::ByteView(raw.data(), raw.size()), crypto::kRawUrlBase64);
  // Wipes the raw bytes alone; the returned text is the caller's to wipe, as both starters do.
  crypto::SecureWipe(std::span<uint8_t>(raw));
  return text;
}

Result<ManagedFilterEndpoint> managedFilterEndpoint(const profile::Profile& profile,
                                                    const netaddr::Address& endpoint,
                                                    const std::filesystem::path& engines) {
  // The port range is checked before the cast to uint16_t below, which would otherwise wrap: 65537
  // would become 1.
  if (!engines.is_absolute() || !egress::GlobalUnicastV4(endpoint) || profile.Server.Port < 1 ||
      profile.Server.Port > 65535) {
    return networkhost::crashguard::ErrTrafficFilterUnconfirmed;
  }
  uint8_t protocol = 0;
  const std::string& e = profile.Engine;
  const std::string& t = profile.Transport;
  // 17 is UDP and 6 is TCP in the IP header. Engine and transport are matched as a pair, so
  // sing-box with xhttp-reality ends in the refusal although both names occur in accepted pairs.
  if ((e == profile::kEngineMihomo || e == profile::kEngineSingBox) && t == "hysteria2") {
    protocol = 17;
  } else if (e == profile::kEngineMihomo && t == "xhttp-reality") {
    protocol = 6;
  } else if (e == profile::kEngineNimbar && t == "direct") {
    protocol = 6;
  } else {
    return networkhost::crashguard::ErrTrafficFilterUnconfirmed;
  }
  // The engine's image as the engine runner starts it, which the filter proves the process by.
  return ManagedFilterEndpoint{engine::EngineExecutablePath(engines, e), endpoint,
                               static_cast<uint16_t>(profile.Server.Port), protocol};
}

// Works on its own copies of the table and the binding and returns them together at the end, so an
// error on the way leaves the caller's originals without half-installed hooks.
Result<PreparedDNSRelay> prepareManagedDNSRelay(ManagedDependencies deps,
                                                ManagedDNSStopBinding binding,
                                                ManagedDNSRelayConfiguration configuration,
                                                int64_t dns_port, const std::string& password,
                                                bool nimbar, const ManagedFilterEndpoint& fe) {
  if (!ValidRelayConfiguration(configuration, binding, dns_port)) return ErrRecoveryInvalid;
  // Shared because the readiness closure still reads the mode, the protection flag and the probe
  // after this function has returned.
  auto config = std::make_shared<ManagedDNSRelayConfiguration>(std::move(configuration));

  dns::DNSScopedCheck policy;
  // In mode 1 the policy stays empty here and is filled once the native filter exists.
  if (config->PolicyMode == 0) {
    Result<dns::DNSPolicyAdmission> admission =
        dns::BuildWindowsDNSPolicyAdmission(config->AdmitPolicy);
    if (!admission) return admission.error();
    policy = std::move(*admission);
  }

  // Port, user and password are those of the engine's loopback ingress. They must agree with what
  // the engine's configuration is compiled with, or the relay cannot authenticate to it.
  resolver::DoHConfiguration doh_config{config->URL,
                                        config->Bootstrap,
                                        kRelayAddress,
                                        static_cast<uint16_t>(dns_port),
                                        std::string(profile::kOwnedDNSUser),
                                        password};
  resolver::DoHOptions doh_options;
  doh_options.trusted_ca_pem = config->Options.trusted_roots_pem;
  Result<std::shared_ptr<resolver::DoH>> doh = resolver::NewDoH(doh_config, doh_options);
  if (!doh) return doh.error();
  // Success with a null pointer is a separate case and is caught before the relay is built on it.
  if (!*doh) return resolver::ErrConfiguration;
  Result<std::shared_ptr<resolver::Relay>> relay = resolver::NewRelay(*doh);
  if (!relay) return relay.error();
  const std::shared_ptr<resolver::Relay> owned = *relay;

  // A Nimbar table was built with the DNS port and password already. For the other engines the
  // ingress is compiled in through prepareConfig, and a table that already uses that hook is
  // refused because it would be replaced.
  if (!nimbar) {
    if (deps.prepareConfig) return ErrRecoveryInvalid;
    // Copies the password, since the hook runs after the starter has wiped its own string.
    deps.prepareConfig = [dns_port, password](const engine::Config& c) {
      return profile::CompileOwnedDNSIngress(c, dns_port, password, kRemoteOutbound);
    };
  }
  auto slot = std::make_shared<LoadedEngine>();
  // One factory is wrapped, processConfig before processFor. With neither, the engine's process
  // could never reach the slot, so the preparation fails.
  if (deps.processConfig) {
    // The init capture copies the old factory before the assignment, so the wrapper calls that one
    // and not itself.
    deps.processConfig = [inner = deps.processConfig, slot](const std::filesystem::path& e,
                                                            const std::filesystem::path& w,
                                                            const engine::Config& c) {
      ProcessResult loaded = inner(e, w, c);
      // A failed load leaves the slot empty; the result is passed on unchanged either way.
      if (loaded) {
        std::lock_guard hold(slot->mu);
        slot->process = *loaded;
      }
      return loaded;
    };
  } else if (deps.processFor) {
    deps.processFor = [inner = deps.processFor, slot](const std::filesystem::path& e,
                                                      const std::filesystem::path& w,
                                                      std::string_view id) {
      ProcessResult loaded = inner(e, w, id);
      if (loaded) {
        std::lock_guard hold(slot->mu);
        slot->process = *loaded;
      }
      return loaded;
    };
  } else {
    return ErrRecoveryInvalid;
  }
  // Reads the slot at each call, so the PID belongs to the engine loaded by then and not to the
  // moment of preparation.
  const dns::EngineStateFunc dns_state = [slot] {
    const engine::ProcessState s = DNSProxyState(*slot);
    return dns::EngineProcessState{s.Running, s.PID};
  };

  // Starts as the caller's filter, possibly null, is replaced by the native filter, and under a
  // crash guard by that filter's promoted form.
  std::shared_ptr<egress::ManagedTrafficFilter> in_force = config->Filtering;
  dns::DNSScopedCheck barrier;
  std::shared_ptr<egress::ManagedWFPFilter> native;
  if (config->NativeFiltering) {
    egress::ManagedFilterOptions options;
    options.engine_path = fe.engine_path;
    options.endpoint = fe.endpoint;
    options.port = fe.port;
    options.protocol = fe.protocol;
    // Uses the endpoint process, not the DNS proxy process; in a Nimbar chain the two are queried
    // separately.
    options.state = [slot, nimbar] {
      const engine::ProcessState s = EndpointState(*slot, nimbar);
      return egress::EngineProcess{s.Running, s.PID};
    };
    options.journal_path = config->FilterJournalPath;
    options.guard_journal = config->CrashGuardJournal;
    options.owner = config->NetworkOwner;
    Result<std::shared_ptr<egress::ManagedWFPFilter>> made =
        egress::newManagedWFPFilter(std::move(options));
    if (!made) return made.error();
    native = *made;
    in_force = native;
    // The barrier built here serves mode 0, where the readiness joins it to the caller's
    // admission. Mode 1 builds its v1 policy over the same filter.
    if (config->PersistentProtection) {
      barrier = ManagedFilterDNSBarrier(native);
      if (config->PolicyMode == 1) {
        Result<dns::DNSScopedCheck> v1 = buildWindowsV1DNSPolicy(native);
        if (!v1) return dns::ErrDNSPolicyUnconfirmed;
        policy = std::move(*v1);
      }
    }
    Result<std::shared_ptr<networkhost::filter::TrafficFilterJournal>> journal =
        networkhost::filter::TrafficFilterJournal::New(config->FilterJournalPath);
    if (!journal) return ErrRecoveryInvalid;
    // A journal the binding already names must be the file the filter writes to, otherwise the
    // stop would work from a different record. Letter case is ignored, so C:\Data and c:\data
    // count as the same path.
    if (binding.FilterJournal &&
        !strings::EqualsIgnoreAsciiCase(binding.FilterJournal->Path().string(),
                                        (*journal)->Path().string())) {
      return ErrRecoveryInvalid;
    }
    binding.FilterJournal = *journal;
  }

  // Validation ties this journal to native filtering, so native is expected here. The two hooks
  // must be free because bindStartupFilter installs its own.
  if (config->CrashGuardJournal) {
    if (!native || deps.beforeEngine || deps.afterRoutes) return ErrRecoveryInvalid;
    const netaddr::Address health = config->HealthBootstrap;
    if (!egress::GlobalUnicastV4(health) || PrivateAddress(health) || health == fe.endpoint) {
      return Error(kManagedProbeTargetUnavailable);
    }
    const std::optional<std::string> roots = config->Options.trusted_roots_pem;
    // Both hooks capture the same address, so the target that is resolved and the one the health
    // check uses cannot drift apart.
    deps.resolveHealth = [health](const Context& c, const profile::Profile& p,
                                  const netaddr::Address& endpoint) {
      return preparePinnedManagedProbeTarget(c, p, endpoint, health);
    };
    deps.health = [health, roots](const Context& c, const profile::Profile& p, int64_t port,
                                  platform::ProcessId owner) {
      ManagedEgressOptions options;
      options.listener_owner = owner;
      options.trusted_roots_pem = roots;
      return checkPinnedManagedEgressRoots(c, p, port, health, options);
    };
    if (Status s = bindStartupFilter(deps, native, binding.Lifecycle, binding.SessionID); !s) {
      return s.error();
    }
    in_force = egress::promotedTrafficFilter(native);
  }

  // Copied out because deps is moved into the result below while the readiness closure lives on.
  const std::function<Status(const Context&)> competing = deps.competing;
  const std::function<Status(const Context&)> ipv6 = deps.ipv6Safety;
  auto apply = std::make_shared<ManagedDNSApplyConfiguration>();
  apply->Enabled = true;
  apply->Families = {{std::string(dns::kFamilyIPv4), {kRelayAddress}}};
  apply->Resolver = owned;
  apply->Filtering = in_force;
  apply->ReadinessForScope =
      [owned, config, policy, barrier, dns_port, dns_state, competing, ipv6](
          const dns::DNSRecoveryScope& scope,
          std::shared_ptr<dns::OwnedDNSResolver> current) -> Result<dns::DNSApplyReadiness> {
    // Compares pointers: readiness is built for the very relay made above, and another resolver or
    // null is refused.
    if (current != owned) return ErrRecoveryInvalid;
    dns::DNSScopedCheck scoped = policy;
    // Mode 0 under protection binds the caller's admission and the barrier to this scope. Mode 1
    // already has the barrier inside its policy, and mode 0 without protection uses the admission
    // alone.
    if (config->PolicyMode == 0 && config->PersistentProtection) {
      Result<dns::DNSScopedCheck> bound = dns::bindScopedDNSBarrierPolicy(scope, barrier, policy);
      if (!bound) return bound.error();
      scoped = std::move(*bound);
    }
    dns::DNSApplyReadiness admission = [dns_port, dns_state, competing, ipv6, scoped](
                                           const Context& c, const dns::DNSRecoveryScope& s,
                                           const dns::DNSFamily&,
                                           const std::vector<netaddr::Address>&) -> Status {
      // The ingress port must belong to the engine before anything else is asked. The same check
      // closes the sequence, because the owner could change while the checks in between run.
      if (Status o =
              dns::checkDNSProxyOwner(c, kRelayAddress, static_cast<int>(dns_port), dns_state);
          !o) {
        return o;
      }
      if (competing) {
        if (Status n = competing(c); !n) return n;
      }
      if (ipv6) {
        if (Status n = ipv6(c); !n) return n;
      }
      // A missing policy counts as a refusal, never as permission.
      if (!scoped) return dns::ErrDNSPolicyUnconfirmed;
      if (Status p = scoped(c, s); !p) return p;
      return dns::checkDNSProxyOwner(c, kRelayAddress, static_cast<int>(dns_port), dns_state);
    };
    return dns::BuildOwnedDNSRelayReadiness(scope, owned, config->Probe, std::move(admission));
  };
  binding.Apply = apply;

  // The system-level probe is offered just when the native filter and persistent protection are
  // both on; a table that already has such a probe is refused.
  deps.systemHealthCapable = config->NativeFiltering && config->PersistentProtection;
  if (deps.systemHealthCapable) {
    if (deps.systemDNSProbe) return ErrRecoveryInvalid;
    deps.systemDNSProbe = dns::checkSystemDNS;
    deps.systemDNSProbeConfiguration = config->Probe;
  }
  return PreparedDNSRelay{std::move(deps), std::move(binding)};
}

ManagedStart StartManagedProfileWithDNSRelay(const Context& ctx, const profile::Profile& profile,
                                             const netaddr::Address& endpoint, int64_t health_port,
                                             int64_t dns_port, const std::filesystem::path& engines,
                                             const std::filesystem::path& work_root,
                                             const std::filesystem::path& journal_path,
                                             const ManagedDNSStopBinding& binding,
                                             const ManagedDNSRelayConfiguration& configuration) {
  // The range of the DNS port is left to the preparation, so port 1023 comes back as a dns_prepare
  // failure while equal ports come back as an invalid profile.
  if ((profile.Engine != profile::kEngineMihomo && profile.Engine != profile::kEngineSingBox) ||
      health_port == dns_port) {
    return {nullptr, profile::ErrInvalid()};
  }
  Result<std::string> password = newDNSIngressPassword();
  if (!password) return {nullptr, password.error()};
  Result<ManagedFilterEndpoint> fe = managedFilterEndpoint(profile, endpoint, engines);
  if (!fe) {
    // From here on the password is wiped on each way out, including this early one.
    crypto::SecureWipe(std::span<char>(password->data(), password->size()));
    return {nullptr, fe.error()};
  }
  Result<PreparedDNSRelay> prepared =
      prepareManagedDNSRelay(nativeManagedDependencies(configuration.Options), binding,
                             configuration, dns_port, *password, false, *fe);
  // Wiped before the result is examined, so success and failure are both covered; the hooks hold
  // their own copies.
  crypto::SecureWipe(std::span<char>(password->data(), password->size()));
  if (!prepared) return {nullptr, wrapManagedStartupError(kStageDNSPrepare, prepared.error())};
  Result<ManagedDependencies> deps =
      prepareManagedDNSStop(ctx, std::move(prepared->deps), journal_path, prepared->binding);
  if (!deps) return {nullptr, wrapManagedStartupError(kStageDNSBind, deps.error())};
  return startManagedProfile(ctx, profile, endpoint, health_port, engines, work_root, journal_path,
                             *deps);
}

ManagedStart StartManagedNimbarProfileWithDNSRelay(
    const Context& ctx, const profile::Profile& profile, const netaddr::Address& endpoint,
    int64_t socks_port, int64_t health_port, int64_t dns_port, const std::filesystem::path& engines,
    const std::filesystem::path& work_root, const std::filesystem::path& journal_path,
    const ManagedDNSStopBinding& binding, const ManagedDNSRelayConfiguration& configuration) {
  // Applied to the SOCKS and health ports. The DNS port is compared with both here and gets its
  // stricter range, from 1024 up, in the preparation.
  auto port = [](int64_t p) { return p >= 1 && p <= 65535; };
  if (profile.Engine != profile::kEngineNimbar || !port(socks_port) || !port(health_port) ||
      socks_port == health_port || socks_port == dns_port || health_port == dns_port) {
    return {nullptr, profile::ErrInvalid()};
  }
  Result<std::string> password = newDNSIngressPassword();
  if (!password) return {nullptr, password.error()};
  // Puts the DNS ingress into the chain's own table, which is why the preparation below is called
  // with nimbar set and installs no prepareConfig hook.
  Result<ManagedDependencies> chain = nimbarManagedDependenciesWithDNS(
      profile, socks_port, health_port, dns_port, *password, configuration.Options);
  if (!chain) {
    crypto::SecureWipe(std::span<char>(password->data(), password->size()));
    return {nullptr, chain.error()};
  }
  Result<ManagedFilterEndpoint> fe = managedFilterEndpoint(profile, endpoint, engines);
  if (!fe) {
    crypto::SecureWipe(std::span<char>(password->data(), password->size()));
    return {nullptr, fe.error()};
  }
  Result<PreparedDNSRelay> prepared = prepareManagedDNSRelay(
      std::move(*chain), binding, configuration, dns_port, *password, true, *fe);
  crypto::SecureWipe(std::span<char>(password->data(), password->size()));
  if (!prepared) return {nullptr, prepared.error()};
  Result<ManagedDependencies> deps =
      prepareManagedDNSStop(ctx, std::move(prepared->deps), journal_path, prepared->binding);
  if (!deps) return {nullptr, deps.error()};
  return startManagedProfile(ctx, profile, endpoint, health_port, engines, work_root, journal_path,
                             *deps);
}

}  // namespace vantora::managedtun
