/*
 * Finds the filtering objects an Xray TUN left for one executable, then deletes them or reports
 * that they remain. vuruNativeFirewall turns the executable's path into an application identifier
 * and runs vuruCleanFirewall inside a transaction, through a thin adapter over the session. The
 * cleanup lists sublayers and filters first, lets vuruOwnedWFP pick the owned ones, and only then
 * changes anything. Ownership needs more than a name: a filter in the sublayer must carry the
 * application identifier, and every filter beside it must pass vuruXrayRule.
 */
#include "client/runtime/vuru/adapter/firewall.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/networkhost/filter/configured_rules.h"
#include "client/runtime/networkhost/filter/transaction.h"
#include "client/runtime/vuru/adapter/debug_log.h"

namespace vantora::vuru {
namespace {

using platform::WfpCondition;
using platform::WfpField;
using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpMatch;
using platform::WfpSublayer;

// Named separately because vuruXrayRule treats this rule differently from the other known ones.
constexpr std::string_view kPermitXray = "Xray TUN: permit Xray";

struct KnownRule {
  std::string_view name;
  uint32_t action;
};

// Name and action must both match, and names are compared exactly. A filter called "Xray TUN:
// block DNS" whose action is permit is therefore not a known rule.
constexpr std::array<KnownRule, 13> kKnownRules{{
    {"Xray TUN: block DNS", platform::kWfpActionBlock},
    {"Xray TUN: block IPv4", platform::kWfpActionBlock},
    {"Xray TUN: block IPv6", platform::kWfpActionBlock},
    {"Xray TUN: block the DNS Client service", platform::kWfpActionBlock},
    {kPermitXray, platform::kWfpActionPermit},
    {"Xray TUN: permit DHCP", platform::kWfpActionPermit},
    {"Xray TUN: permit DHCPv6", platform::kWfpActionPermit},
    {"Xray TUN: permit IPv4 loopback", platform::kWfpActionPermit},
    {"Xray TUN: permit IPv6 loopback", platform::kWfpActionPermit},
    {"Xray TUN: permit DNS through the TUN", platform::kWfpActionPermit},
    {"Xray TUN: permit the DNS Client service through the TUN", platform::kWfpActionPermit},
    {"Xray TUN: permit the DNS Client service's mDNS and LLMNR", platform::kWfpActionPermit},
    {"Xray TUN: permit IPv6 neighbor and multicast listener discovery", platform::kWfpActionPermit},
}};

// The identifier is UTF-16 text up to its first NUL; what follows the NUL does not count.
std::vector<uint8_t> AppIdText(const std::vector<uint8_t>& blob) {
  // Steps two bytes at a time, one UTF-16 unit. For the bytes 61 00 62 00 00 00 78 00 it stops at
  // 4 and keeps the first four. Without a NUL it runs to the end, dropping an odd last byte; an
  // empty blob gives an empty result.
  size_t end = 0;
  while (end + 1 < blob.size() && (blob[end] != 0 || blob[end + 1] != 0)) end += 2;
  return std::vector<uint8_t>(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(end));
}

// The comparison is byte for byte, so a difference in letter case is a mismatch. The filter's
// action is not looked at here; vuruXrayRule checks that.
bool PermitsApp(const WfpCondition& condition, const std::vector<uint8_t>& app_id) {
  return condition.field == WfpField::kAppId && condition.match == WfpMatch::kEqual &&
         AppIdText(condition.blob) == AppIdText(app_id);
}

bool EngineLayer(const WfpGuid& layer) {
  return layer == platform::kWfpLayerAleAuthConnectV4 ||
         layer == platform::kWfpLayerAleAuthConnectV6 ||
         layer == platform::kWfpLayerAleAuthRecvAcceptV4 ||
         layer == platform::kWfpLayerAleAuthRecvAcceptV6;
}

// A missing provider can show up as no value or as a zero GUID, and both mean the same here.
bool NoProvider(const std::optional<WfpGuid>& provider) {
  return !provider || platform::IsZeroGuid(*provider);
}

// The session view over an open filter engine session.
class SessionFirewall final : public vuruFirewall {
 public:
  // Keeps only a reference, so the session must outlive this object.
  explicit SessionFirewall(platform::WfpSession& session) : session_(session) {}
  Result<std::vector<WfpFilter>> ConfiguredRules() override {
    return networkhost::filter::ConfiguredRules(&session_);
  }
  Status DeleteRule(const WfpGuid& key) override { return session_.DeleteFilter(key); }
  Status DeleteSublayer(const WfpGuid& key) override { return session_.DeleteSublayer(key); }
  Result<std::vector<WfpSublayer>> Sublayers() override { return session_.ListSublayers(); }

 private:
  platform::WfpSession& session_;
};

}  // namespace

bool vuruXrayRule(const WfpFilter& filter, const std::vector<uint8_t>& app_id) {
  if (!NoProvider(filter.provider) || !EngineLayer(filter.layer)) return false;
  const auto known =
      std::ranges::find(kKnownRules, std::string_view(filter.name), &KnownRule::name);
  if (known == kKnownRules.end() || known->action != filter.action) return false;
  // This rule must have the application condition and nothing else; one extra condition makes it
  // unknown.
  if (filter.name == kPermitXray) {
    return filter.conditions.size() == 1 && PermitsApp(filter.conditions.front(), app_id);
  }
  // The other rules are not tied to a program, so an application condition of any kind, even for
  // this engine, disqualifies them.
  return std::ranges::none_of(filter.conditions, [](const WfpCondition& condition) {
    return condition.field == WfpField::kAppId;
  });
}

Result<vuruOwnedObjects> vuruOwnedWFP(const std::vector<uint8_t>& app_id,
                                      const std::vector<WfpSublayer>& sublayers,
                                      const std::vector<WfpFilter>& filters) {
  vuruOwnedObjects owned;
  for (const WfpSublayer& sublayer : sublayers) {
    if (sublayer.name != kVuruXraySublayerName || !NoProvider(sublayer.provider)) continue;
    std::vector<WfpFilter> group;
    for (const WfpFilter& filter : filters) {
      if (filter.sublayer == sublayer.key) group.push_back(filter);
    }
    // One matching condition is enough to claim the whole group. A sublayer of the same name that
    // is empty, or whose filters name only another executable, is passed over without an error.
    const bool ours = std::ranges::any_of(group, [&](const WfpFilter& filter) {
      return std::ranges::any_of(filter.conditions, [&](const WfpCondition& condition) {
        return PermitsApp(condition, app_id);
      });
    });
    if (!ours) continue;
    for (const WfpFilter& filter : group) {
      // A single unknown filter fails the whole call, including sublayers already accepted, so the
      // caller gets no partial list to delete from.
      if (vuruXrayRule(filter, app_id)) continue;
      vuruLogDebug(
          fmt::format("vuruOwnedWFP ambiguous rule: name={} layer={} action={} conditions={}",
                      strings::Quote(filter.name), platform::WfpGuidText(filter.layer),
                      filter.action, filter.conditions.size()));
      return Error("vuru_wfp_ownership_ambiguous");
    }
    owned.sublayers.push_back(sublayer);
    owned.filters.insert(owned.filters.end(), group.begin(), group.end());
  }
  return owned;
}

Status vuruCleanFirewall(vuruFirewall& firewall, const std::vector<uint8_t>& app_id, bool remove) {
  auto sublayers = firewall.Sublayers();
  if (!sublayers) return sublayers.error();
  auto filters = firewall.ConfiguredRules();
  if (!filters) return filters.error();
  Result<vuruOwnedObjects> owned = vuruOwnedWFP(app_id, *sublayers, *filters);
  if (!owned) return owned.error();
  // Verify mode stops here and deletes nothing. Checking sublayers suffices, because owned filters
  // are only ever collected together with their sublayer.
  if (!remove) {
    if (!owned->sublayers.empty()) return Error("vuru_wfp_remains");
    return OkStatus();
  }
  // Filters go first: the filtering engine refuses to delete a sublayer that filters still refer
  // to. A failure other than not found returns before any sublayer is touched.
  for (const WfpFilter& filter : owned->filters) {
    Status deleted = firewall.DeleteRule(filter.key);
    if (!deleted && !isWFPNotFound(deleted.error())) return deleted;
  }
  for (const WfpSublayer& sublayer : owned->sublayers) {
    Status deleted = firewall.DeleteSublayer(sublayer.key);
    if (!deleted && !isWFPNotFound(deleted.error())) return deleted;
  }
  return OkStatus();
}

Status vuruNativeFirewall(const Context& ctx, const std::filesystem::path& engine_path,
                          bool remove) {
  // Computed before the session is opened, so a path that yields no identifier fails without
  // touching the filtering engine.
  Result<std::vector<uint8_t>> app_id = platform::WfpAppIdFromFileName(engine_path.native());
  if (!app_id) return app_id.error();
  platform::WfpSessionOptions options;
  options.name = std::string(kVuruFirewallSessionName);
  options.dynamic = false;
  options.txn_wait = std::chrono::milliseconds(1000);
  options.clock = &ctx.clock();
  // Listing and deleting share one transaction, so the ownership decision and the deletions work
  // on the same state. Verify mode changes nothing and asks for read-only access.
  return networkhost::filter::RunTransactionSession(
      ctx, options, /*read_only=*/!remove, [&](platform::WfpSession& session) {
        SessionFirewall firewall(session);
        return vuruCleanFirewall(firewall, *app_id, remove);
      });
}

bool isWFPNotFound(const Error& err) {
  return err.HasWinCode(win::kErrorNotFound) || err.HasWinCode(platform::kFwpNotFound) ||
         err.HasWinCode(platform::kFwpProviderNotFound);
}

}  // namespace vantora::vuru
