// Test helpers of the managed tunnel: profiles of the managed shape, a machine with an uplink in
// the emulated tables, and an in-process engine that brings its adapter up in those tables the
// way a TUN core does, so the pipeline runs on the emulated machine without a process.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/managedtun/native.h"
#include "client/runtime/managedtun/pipeline.h"
#include "client/runtime/managedtun/probes_test_support.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/test_profiles.h"

namespace vantora::managedtun::testing {

inline constexpr char kUplinkGuid[] = "6b29fc40-ca47-1067-b31d-00dd010662da";
inline constexpr char kAdapterGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr uint32_t kUplinkIndex = 7;
inline constexpr uint32_t kAdapterIndex = 50;
inline constexpr char kEndpoint[] = "198.51.100.20";

// The address `text` names; the tests give only valid ones.
inline netaddr::Address Addr(std::string_view text) { return *netaddr::Address::Parse(text); }

// The uplink (index 7, 192.168.1.10/24) with the IPv4 default route through 192.168.1.1, and the
// rows given besides.
inline void SeedUplink(nlohmann::json extra_interfaces = nlohmann::json::array(),
                       nlohmann::json extra_addresses = nlohmann::json::array()) {
  using networkhost::inventory::testing::Address;
  using networkhost::inventory::testing::Nic;
  using networkhost::inventory::testing::RouteRow;
  nlohmann::json interfaces =
      nlohmann::json::array({Nic(kUplinkIndex, kUplinkGuid, {{"alias", "Ethernet"}, {"type", 6}})});
  for (auto& row : extra_interfaces) interfaces.push_back(row);
  nlohmann::json addresses = nlohmann::json::array({Address(kUplinkIndex, "192.168.1.10/24")});
  for (auto& row : extra_addresses) addresses.push_back(row);
  networkhost::inventory::testing::SeedMachine(
      interfaces, addresses, nlohmann::json::array({RouteRow("0.0.0.0/0", kUplinkIndex, "192.168.1.1")}),
      nlohmann::json::array());
}

// A managed TUN profile of `engine` ("mihomo", "sing-box" or "nimbar") whose health URL is
// `health_url` and whose server is the endpoint literal.
inline profile::Profile ManagedProfile(std::string_view engine, std::string health_url,
                                       int server_port = 8443) {
  nlohmann::ordered_json doc = engine == "sing-box" ? profile::testing::SingBox()
                               : engine == "nimbar" ? profile::testing::Nimbar()
                                                    : profile::testing::MihomoHysteria2();
  doc["server"] = {{"host", kEndpoint}, {"port", server_port}};
  doc["healthUrl"] = std::move(health_url);
  doc["tun"] = {{"enabled", true}};
  Result<profile::Profile> parsed = profile::Parse(doc.dump());
  EXPECT_TRUE(parsed.has_value()) << doc.dump();
  return parsed.value_or(profile::Profile{});
}

inline netaddr::Address Endpoint() { return *netaddr::Address::Parse(kEndpoint); }

// The adapter a managed configuration names: sing-box's TUN inbound or mihomo's "tun" section.
inline std::string DeviceOf(const engine::Config& config) {
  nlohmann::json doc = nlohmann::json::parse(config.Payload, nullptr, false);
  if (!doc.is_object()) return "";
  if (doc.contains("tun")) return doc["tun"].value("device", "");
  for (const auto& in : doc.value("inbounds", nlohmann::json::array())) {
    if (in.value("type", "") == "tun") return in.value("interface_name", "");
  }
  return "";
}

// An engine in this process: Start puts its adapter (index 50, 198.18.97.1/30) in the emulated
// tables, Stop takes it away; each can be told to fail, and the adapter to stay away.
class FakeEngine final : public ManagedProcess {
 public:
  Status Start(const Context&, const engine::Config& config) override {
    starts++;
    if (fail_start) return Error("engine_launch_failed");
    device_ = DeviceOf(config);
    running = true;
    if (bring_adapter) Seed(true);
    return OkStatus();
  }
  engine::ProcessState State() const override {
    if (!running) return {};
    return {.Running = true, .PID = 4242};
  }
  Status Stop(const Context&) override {
    stops++;
    if (fail_stop) return Error("engine_stop_stuck");
    // The adapter goes with the engine, however it ended.
    Seed(false);
    running = false;
    return OkStatus();
  }
  platform::ProcessId HealthListenerOwner() const override { return 0; }

  std::atomic<bool> fail_start{false};
  std::atomic<bool> fail_stop{false};
  std::atomic<bool> bring_adapter{true};
  std::atomic<bool> running{false};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  void Seed(bool up) {
    using networkhost::inventory::testing::Address;
    using networkhost::inventory::testing::Nic;
    const Context ctx = Context::Background();
    Result<nlohmann::json> dump = platform::DumpNet(ctx);
    ASSERT_TRUE(dump.has_value());
    nlohmann::json interfaces = nlohmann::json::array();
    nlohmann::json addresses = nlohmann::json::array();
    nlohmann::json routes = nlohmann::json::array();
    for (const auto& row : (*dump)["interfaces"]) {
      if (row.value("index", 0u) != kAdapterIndex) interfaces.push_back(row);
    }
    for (const auto& row : (*dump)["addresses"]) {
      if (row.value("index", 0u) != kAdapterIndex) addresses.push_back(row);
    }
    for (const auto& row : dump->value("routes", nlohmann::json::array())) {
      if (row.value("index", 0u) != kAdapterIndex) routes.push_back(row);
    }
    if (up) {
      interfaces.push_back(Nic(kAdapterIndex, kAdapterGuid, {{"alias", device_}, {"type", 53}}));
      addresses.push_back(Address(kAdapterIndex, "198.18.97.1/30"));
    }
    ASSERT_TRUE(platform::SeedNet(
                    ctx, {{"interfaces", interfaces}, {"addresses", addresses}, {"routes", routes}})
                    .has_value());
  }
  std::string device_;
};

// The native table with the engine given and the checks that need far peers passing at once.
inline ManagedDependencies FakeEngineTable(std::shared_ptr<FakeEngine> engine) {
  ManagedDependencies deps = PassingProbesTable();
  deps.process = nullptr;
  deps.processFor = [engine](const std::filesystem::path&, const std::filesystem::path&,
                             std::string_view) -> ProcessResult {
    return std::shared_ptr<ManagedProcess>(engine);
  };
  return deps;
}

}  // namespace vantora::managedtun::testing
