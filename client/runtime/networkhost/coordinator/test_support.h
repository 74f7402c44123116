// Egress filter records and the firewall objects they name, for the coordinator's tests.
#pragma once

#include <fmt/format.h>

#include <string>

#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/journal_record.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/inventory/rows.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/platform/registry/registry.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::coordinator::testing {

inline std::string EgressKey(int n) { return fmt::format("77777777-7777-4777-8777-{:012x}", n); }

// An own-mode record: its own provider and sublayer and two rules.
inline filter::TrafficFilterRecoveryRecord OwnModeRecord() {
  filter::TrafficFilterRecoveryRecord record;
  record.schema = 1;
  record.mode = "dynamic";
  record.scope = {"tx-0123456789abcdef0123456789abcdef", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
                  12};
  record.provider = "88888888-8888-4888-8888-888888888888";
  record.sublayer = "99999999-9999-4999-8999-999999999999";
  record.rules = {EgressKey(1), EgressKey(2)};
  return record;
}

// A record laid over the crash guard of crashguard::testing::GoodRecord.
inline filter::TrafficFilterRecoveryRecord GuardModeRecord() {
  const crashguard::CrashGuardRecord guard = crashguard::testing::GoodRecord();
  filter::TrafficFilterRecoveryRecord record = OwnModeRecord();
  record.mode = "dynamic_overlay";
  record.provider = guard.provider;
  record.sublayer = guard.sublayer;
  record.guard = guard;
  return record;
}

inline platform::WfpGuid Guid(const std::string& text) { return *platform::ParseWfpGuid(text); }

inline platform::WfpProvider Provider(const std::string& key) {
  platform::WfpProvider provider;
  provider.key = Guid(key);
  return provider;
}

// A sublayer of `provider` (none when empty).
inline platform::WfpSublayer Sublayer(const std::string& key, const std::string& provider = "") {
  platform::WfpSublayer sublayer;
  sublayer.key = Guid(key);
  if (!provider.empty()) sublayer.provider = Guid(provider);
  sublayer.weight = 0x100;
  return sublayer;
}

// A permit at the IPv4 connect layer, keyed and placed as given.
inline platform::WfpFilter Rule(const std::string& key, const std::string& sublayer,
                                const std::string& provider) {
  platform::WfpFilter rule;
  rule.key = Guid(key);
  rule.name = "Vantora egress test rule";
  rule.layer = platform::kWfpLayerAleAuthConnectV4;
  rule.sublayer = Guid(sublayer);
  rule.weight = platform::WfpWeight::Uint64(10);
  rule.action = platform::kWfpActionPermit;
  rule.provider = Guid(provider);
  return rule;
}

inline constexpr std::string_view kAdapterName = "VNL0123456789";
inline constexpr int64_t kTunnelIndex = 12;

// An interface that is up and whose device is present.
inline inventory::InterfaceSnapshot LiveInterface(int64_t index, std::string_view id,
                                                  std::string_view alias) {
  return {.Index = index,
          .ID = std::string(id),
          .Alias = std::string(alias),
          .OperStatus = 1,
          .PnPState = "present"};
}

// No live DNS setting is reachable: a run that asks for one fails there.
class UnreachableDNS final : public dns::DNSMutator {
 public:
  Status CompareAndSetDNS(const Context&, const dns::DNSConfiguration&,
                          const dns::DNSConfiguration&) override {
    return dns::ErrDNSNativeUnavailable;
  }
  Result<dns::DNSConfiguration> ReadDNS(const Context&, const dns::DNSConfiguration&) override {
    return dns::ErrDNSNativeUnavailable;
  }
};

// The IPv4 DNS takeover of the profile session of recovery::testing::ProfileRecord on its
// tunnel adapter: static 192.168.1.1 before, 198.18.0.53 desired.
inline dns::DNSRecoveryRecord TunnelDNSRecord(std::string_view stage) {
  dns::DNSRecoveryRecord record;
  record.Schema = 2;
  record.ID = recovery::testing::ProfileRecord().id;
  record.Plan.Before = {std::string(recovery::testing::kTunnelID),
                        kTunnelIndex,
                        std::string(dns::kFamilyIPv4),
                        std::string(dns::kOriginStatic),
                        {*netaddr::Address::Parse("192.168.1.1")}};
  record.Plan.Desired = record.Plan.Before;
  record.Plan.Desired.Servers = {*netaddr::Address::Parse("198.18.0.53")};
  record.Stage = std::string(stage);
  return record;
}

// The tunnel adapter's live DNS setting of `family` as the system DNS mutator reads it: its
// NameServer value in the emulated registry.
inline dns::DNSConfiguration TunnelSelector(std::string_view family) {
  return {std::string(recovery::testing::kTunnelID), kTunnelIndex, std::string(family),
          std::string(dns::kOriginAutomatic), {}};
}
inline bool SetTunnelNameServer(std::string_view family, std::string_view value) {
  auto key = platform::CreateKey(platform::Hive::kLocalMachine,
                                 dns::dnsInterfaceKeyPath(TunnelSelector(family)));
  return key && platform::SetValue(key->key, "NameServer", platform::RegValue::Sz(value));
}
inline std::string TunnelNameServer(std::string_view family) {
  auto key = platform::OpenKey(platform::Hive::kLocalMachine,
                               dns::dnsInterfaceKeyPath(TunnelSelector(family)));
  if (!key) return "<no key>";
  auto value = platform::QueryValue(*key, "NameServer");
  if (!value) return "<no value>";
  return value->AsString().value_or("<not text>");
}

}  // namespace vantora::networkhost::coordinator::testing
