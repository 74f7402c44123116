/*
 * Turns connect parameters into an engine configuration, either from a new import or by carrying
 * an earlier configuration over a reconnect. Prepare is a chain in which each step takes the text
 * the step before it produced, and the first failure ends it. PrepareReconnect runs the prepare
 * hook it is given under a short time limit, but first requires that the gateway in use is still
 * free. Both hand intermediate copies to a WipeOnExit, so a new step that makes another copy has
 * to hand it over as well.
 */
#include "client/runtime/vuru/import/prepare.h"

#include <list>
#include <utility>

#include "client/runtime/engine/xraytun/generator.h"
#include "client/runtime/engine/xraytun/options.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/json/strict.h"
#include "client/runtime/profile/subscription/errors.h"
#include "client/runtime/profile/subscription/link_policy.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "client/runtime/vuru/import/connect_params.h"
#include "client/runtime/vuru/prepare/errors.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "client/runtime/vuru/prepare/gate_fit.h"

namespace vantora::vuru {
namespace {

namespace sub = profile::subscription;

// Copies of a configuration hold server credentials: each one held here is overwritten with
// zeros when the scope ends, whichever way it is left. The holder owns them, so it cannot
// outlive what it wipes.
class WipeOnExit {
 public:
  WipeOnExit() = default;
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    for (std::string& s : held_) crypto::SecureWipe(std::span<char>(s.data(), s.size()));
  }
  // Takes the string over and returns a reference that stays valid until the scope ends. Prepare
  // keeps several of these while it adds more strings, so a container that moves its elements on
  // growth would break them.
  std::string& Hold(std::string&& s) { return held_.emplace_back(std::move(s)); }

 private:
  std::list<std::string> held_;  // stable addresses
};

Error InputRejected() { return Error(kInputRejected); }
// A configuration this client does not run; the step's own refusal stays in the chain.
Error Unsupported(const Error& cause) {
  return Error::WithCause(std::string(kSubscriptionUnsupported),
                          std::string(kSubscriptionUnsupported), cause);
}
Error ReconnectFailed() { return Error(kReconnectPrepareFailed); }

// The import's outcome as the connect reports it.
Result<Subscription> CheckImport(Result<Subscription> imported, WallTime now) {
  if (imported && imported->ToInfo(now).Status == "active") return imported;
  if (!imported && imported.error().Is(sub::ErrSubscriptionExpired)) {
    return sub::ErrSubscriptionExpired;
  }
  // An import that succeeded but is not active counts as expired, whatever its status is.
  if (imported) return sub::ErrSubscriptionExpired;
  for (const Error& status :
       {sub::ErrSubscriptionRevoked, sub::ErrDeviceLimitReached, sub::ErrSubscriptionUnavailable}) {
    // Returns the bare status in place of the fetch's own error, so the text the caller sees is
    // the status code alone.
    if (imported.error().Is(status)) return status;
  }
  return InputRejected();
}

engine::XrayTunOptions GeneratorOptions(const vuruConnectParams& params,
                                        const netaddr::Prefix& gateway, const Subscription& s) {
  engine::XrayTunOptions o = engine::DefaultXrayTunOptions();
  o.AdapterName = std::string(kVuruAdapterName);
  o.Gateway = {gateway.ToString()};
  o.KeepExistingInbounds = false;  // the gate wants the TUN inbound alone
  // A parameter that was not given leaves the generator's default in place; the process list is
  // added to the defaults instead of replacing them.
  if (!params.transportProtocol.empty()) o.TransportProtocol = params.transportProtocol;
  if (params.lanBypass) o.LanBypass = params.lanBypass;
  if (params.gameBypass) o.GameBypass = params.gameBypass;
  if (params.blockIpv6) o.BlockIPv6 = params.blockIpv6;
  o.ProcessBypass.insert(o.ProcessBypass.end(), params.processBypass.begin(),
                         params.processBypass.end());
  if (!params.customBypassDomains.empty()) o.CustomBypassDomains = params.customBypassDomains;
  // The subscription's process rules take one of two ways: as a separate policy when it has one,
  // otherwise as plain entries after the user's own.
  if (std::optional<engine::ProcessBypassPolicy> policy = s.WindowsProcessPolicy()) {
    o.ServerProcessBypass = std::move(policy);
  } else {
    o.ProcessBypass.insert(o.ProcessBypass.end(), s.ProcessBypass.begin(), s.ProcessBypass.end());
  }
  return o;
}

Result<std::string> Prepare(const Context& ctx, std::string_view raw_params,
                            vuruSubscriptionImporter& importer,
                            const VuruOccupiedNetworkSource& occupied, const VuruLookup& lookup) {
  WipeOnExit wipe;
  Result<vuruConnectParams> params = decodeVuruConnectParams(raw_params);
  if (!params) return InputRejected();
  const std::string& given = wipe.Hold(std::move(params->subscriptionUrl));

  const std::string& link = wipe.Hold(sub::normalizeVuruSubscriptionURL(given));
  Result<sub::ParsedURL> parsed = sub::ParseURL(link);
  // The link is checked before the importer is called, so a link that is not the service's causes
  // no request.
  if (!parsed || !sub::vuruSubscriptionURL(*parsed)) return InputRejected();

  // Expiry is judged by the context's clock, the same one the import's waits run on, and at the
  // time the import has ended.
  Result<Subscription> imported = CheckImport(importer.Import(ctx, link), ctx.clock().Now());
  if (!imported) return imported.error();
  // Nothing reads the URL after this; it is held so that it gets wiped. The other fields of the
  // subscription stay in place for GeneratorOptions.
  wipe.Hold(std::move(imported->URL));
  const std::string& raw = wipe.Hold(std::move(imported->RawConfig));

  if (!occupied) return InputRejected();
  // Asked after the import, which can take many seconds, so the gateway is chosen against the
  // networks in use now.
  Result<std::vector<netaddr::Prefix>> networks = occupied(ctx);
  if (!networks) return InputRejected();
  Result<netaddr::Prefix> gateway = chooseVuruTunIPv4(*networks);
  if (!gateway) return InputRejected();

  const engine::XrayTunOptions options = GeneratorOptions(*params, *gateway, *imported);
  Result<engine::Config> generated =
      engine::CompileSubscriptionTun(raw, imported->ExcludeRoutes, &options);
  if (!generated) return Unsupported(generated.error());
  const std::string& config = wipe.Hold(std::move(generated->Payload));

  Result<std::string> fitted = fitVuruConfigForGate(config, vuruLogDebug);
  if (!fitted) return Unsupported(fitted.error());
  const std::string& fit = wipe.Hold(std::move(*fitted));

  // Without a lanBypass parameter the LAN rule is inserted; an explicit false is needed to leave
  // it out.
  Result<std::string> with_lan = configureVuruLAN(fit, params->lanBypass.value_or(true));
  if (!with_lan) return Unsupported(with_lan.error());
  const std::string& lan = wipe.Hold(std::move(*with_lan));

  Result<std::string> pinned = pinVuruServerAddresses(ctx, lan, lookup);
  if (!pinned) {
    // A server name that did not resolve says nothing about the subscription.
    if (pinned.error().Is(kServerLookupFailed)) return InputRejected();
    return Unsupported(pinned.error());
  }
  const std::string& final_config = wipe.Hold(std::move(*pinned));
  // Just the success of this parse counts: it proves that the finished text can be read back, as
  // PrepareReconnect will have to do with it later.
  if (Result<vuruTunSettings> tun = parseVuruTun(final_config); !tun) {
    return Unsupported(tun.error());
  }

  // The configuration passed the gate, so it is one strict JSON object and can be wrapped as
  // it stands; building the envelope here leaves no other copy of it behind.
  constexpr std::string_view kOpen = "{\"config\":";
  // The wrapping adds 11 bytes, 10 for the opening and 1 for the closing brace, so the longest
  // configuration that passes has 1,049,589 bytes.
  if (kOpen.size() + final_config.size() + 1 > kVuruMaxEnvelopeBytes) {
    return Unsupported(Error(kUnsafeConfig));
  }
  std::string envelope;
  // Reserving the exact size keeps the appends from reallocating, which would leave a part of the
  // configuration behind in freed memory.
  envelope.reserve(kOpen.size() + final_config.size() + 1);
  envelope.append(kOpen).append(final_config).push_back('}');
  return envelope;
}

// The configuration of an envelope {"config": {…}}, or nothing when the envelope has any other
// shape or an empty configuration.
std::optional<std::string_view> EnvelopeConfig(std::string_view envelope) {
  Result<std::vector<json::Member>> members = json::TopLevelMembers(envelope);
  if (!members || members->size() != 1 || (*members)[0].key != "config") return std::nullopt;
  std::string_view config = (*members)[0].raw;
  if (!config.starts_with('{')) return std::nullopt;
  Result<std::vector<json::Member>> inner = json::TopLevelMembers(config);
  if (!inner || inner->empty()) return std::nullopt;
  // This is a view, not a copy; PrepareReconnect keeps the envelope in `held` while it works with
  // it.
  return config;
}

Result<std::string> PrepareReconnect(const Context& ctx, std::string_view params,
                                     std::string_view previous,
                                     const VuruOccupiedNetworkSource& occupied,
                                     const std::vector<VuruSkipPredicate>& skip,
                                     const VuruPrepareHook& prepare) {
  if (!occupied || ctx.Done()) return ReconnectFailed();
  Result<vuruTunSettings> tun = parseVuruTun(previous);
  if (!tun) return ReconnectFailed();
  Result<std::vector<netaddr::Prefix>> networks = occupied(ctx);
  if (!networks) return ReconnectFailed();
  // These checks come before the skip predicates and the fallback, so that no path hands back the
  // previous configuration when its gateway is taken.
  if (!vuruGatewayAvailable(tun->Gateway, *networks)) return ReconnectFailed();

  const auto reuse = [&] { return std::string(previous); };
  for (const VuruSkipPredicate& predicate : skip) {
    // The first predicate that holds ends the questions; empty ones are passed over.
    if (predicate && predicate()) return reuse();
  }
  if (!prepare) return reuse();

  WipeOnExit wipe;
  Result<std::string> envelope = [&] {
    // The limit is nested in the caller's context, so either can end the preparation.
    const ScopedContext fresh = WithTimeout(ctx, kVuruReconnectPrepareBudget);
    return prepare(fresh.ctx, params);
  }();
  // When the 3 s limit alone has run out, `ctx` is still live and the previous configuration is
  // reused. When `ctx` itself has ended, the reconnect fails.
  if (!envelope) return ctx.Done() ? Result<std::string>(ReconnectFailed()) : reuse();
  const std::string& held = wipe.Hold(std::move(*envelope));

  const std::optional<std::string_view> config = EnvelopeConfig(held);
  if (!config) return reuse();
  // The fresh preparation chose a gateway by itself; it is replaced here with the one in use.
  Result<std::string> fresh = vuruConfigWithGateway(*config, tun->Gateway);
  if (!fresh) return reuse();
  if (!parseVuruTun(*fresh) || ctx.Done()) {
    // The rejected text still holds credentials, so it goes to the holder too. On success it is
    // the return value and belongs to the caller.
    wipe.Hold(std::move(*fresh));
    return reuse();
  }
  return fresh;
}

}  // namespace

VuruPrepareHook prepareVuruConnectWithNetworks(std::shared_ptr<vuruSubscriptionImporter> importer,
                                               VuruOccupiedNetworkSource occupied,
                                               VuruLookup lookup) {
  // The hook shares ownership of the importer and can outlive the caller's pointer. A null
  // importer is reported when the hook runs, not when it is made.
  return
      [importer = std::move(importer), occupied = std::move(occupied), lookup = std::move(lookup)](
          const Context& ctx, std::string_view params) -> Result<std::string> {
        if (!importer) return InputRejected();
        return Prepare(ctx, params, *importer, occupied, lookup);
      };
}

VuruPrepareReconnectHook prepareVuruReconnectWithNetworks(VuruOccupiedNetworkSource occupied,
                                                          std::vector<VuruSkipPredicate> skip,
                                                          VuruPrepareHook prepare) {
  // An empty `prepare` is allowed and makes the hook reuse the previous configuration once the
  // gateway checks have passed.
  return [occupied = std::move(occupied), skip = std::move(skip), prepare = std::move(prepare)](
             const Context& ctx, std::string_view params,
             std::string_view previous) -> Result<std::string> {
    return PrepareReconnect(ctx, params, previous, occupied, skip, prepare);
  };
}

}  // namespace vantora::vuru
