// Test support for the DNS code that reads the emulated machine: the tunnel interface in the
// interface table and its per-family server values in the registry.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/dns/configuration.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/dns/test_support.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/platform/registry/reg_patch.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::networkhost::dns::testing {

// An uplink that is always there.
inline constexpr std::string_view kUplinkID = "6b29fc40-ca47-1067-b31d-00dd010662da";
inline constexpr uint32_t kUplinkIndex = 7;

// The interface table with the uplink, and the tunnel unless `with_tunnel` is false.
inline void SeedInterfaces(bool with_tunnel = true) {
  using inventory::testing::Nic;
  nlohmann::json rows = nlohmann::json::array({Nic(kUplinkIndex, kUplinkID)});
  if (with_tunnel) rows.push_back(Nic(kTunnelIndex, kTunnelID, {{"type", 53}}));
  inventory::testing::SeedMachine(rows, nlohmann::json::array(), nlohmann::json::array(),
                                  nlohmann::json::array());
}

// "HKLM\SYSTEM\...\Interfaces\{<tunnel>}" of the family.
inline std::string TunnelKey(std::string_view family) {
  return "HKLM\\" + dnsInterfaceKeyPath(Config(family, kOriginAutomatic));
}

// Sets a value of the tunnel's key of `family`, creating the key.
inline void SetTunnelValue(std::string_view family, std::string_view name,
                           const nlohmann::json& value) {
  nlohmann::json seed = {{TunnelKey(family), {{std::string(name), value}}}};
  Status s = platform::SeedRegistry(seed);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
}

// Removes the tunnel's key of `family` with its values, whether or not it exists.
inline void RemoveTunnelKey(std::string_view family) {
  Status made =
      platform::SeedRegistry(nlohmann::json{{TunnelKey(family), nlohmann::json::object()}});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Status removed =
      platform::ApplyRegistryPatch(nlohmann::json{{"delete_key", TunnelKey(family)}}.dump());
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
}

inline void SetNameServer(std::string_view family, std::string_view text) {
  SetTunnelValue(family, "NameServer", {{"type", "REG_SZ"}, {"data", text}});
}

// The NameServer text of the tunnel's key of `family`; nothing when the value or key is absent.
inline std::optional<std::string> NameServer(std::string_view family) {
  Result<platform::RegKey> key = platform::OpenKey(
      platform::Hive::kLocalMachine, dnsInterfaceKeyPath(Config(family, kOriginAutomatic)));
  if (!key) return std::nullopt;
  Result<platform::RegValue> value = platform::QueryValue(*key, "NameServer");
  if (!value) return std::nullopt;
  Result<std::string> text = value->AsString();
  if (!text) return std::nullopt;
  return *text;
}

// The system DNS mutator, with the reads that reach it counted and hooks that run after each
// successful read and write, for tests that act at a given moment of a takeover.
class ObservedMutator final : public DNSMutator {
 public:
  Status CompareAndSetDNS(const Context& ctx, const DNSConfiguration& expected,
                          const DNSConfiguration& desired) override {
    Status s = system_.CompareAndSetDNS(ctx, expected, desired);
    if (s && after_write) after_write(desired);
    return s;
  }
  Result<DNSConfiguration> ReadDNS(const Context& ctx, const DNSConfiguration& selector) override {
    ++reads;
    Result<DNSConfiguration> read = system_.ReadDNS(ctx, selector);
    if (read && after_read) after_read(*read);
    return read;
  }
  int reads = 0;
  std::function<void(const DNSConfiguration&)> after_write;
  std::function<void(const DNSConfiguration&)> after_read;

 private:
  SystemDNSMutator system_;
};

}  // namespace vantora::networkhost::dns::testing
