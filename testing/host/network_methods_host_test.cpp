// The service host's network methods asked over its pipe as the diagnostics console asks them:
// the service host's own run (the test service host) serving a signed copy of the core program,
// which the test account runs as its per-request client, on an emulated machine whose network
// tables the test seeds between requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "testing/host/core_request.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"
#include "ui/testing/test_service_host.h"

namespace vantora {
namespace {

namespace seed = networkhost::inventory::testing;

constexpr char kUplink[] = "6b29fc40-ca47-1067-b31d-00dd010662da";
constexpr char kTunnel[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Interface types as the interface table reports them: Ethernet, a proprietary virtual
// interface (a tunnel).
constexpr int kEthernet = 6;
constexpr int kProprietaryVirtual = 53;

// An earlier session's route journal that never finished: the host's recovery gate refuses.
constexpr char kPendingRouteJournal[] =
    R"({"schema":1,"id":"tx-0123456789abcdef0123456789abcdef","state":"recovery_required",)"
    R"("createdAt":"2026-12-14T17:00:00Z","routes":[{"route":{"destination":"198.18.255.254/32",)"
    R"("owner":"tunnel","gateway":""},"interfaceIndex":12,"gateway":""}]})";

class NetworkMethodsHostTest : public ::testing::Test {
 protected:
  void Start(ui::testing::TestServiceHostOptions options = {}) {
    Result<std::unique_ptr<ui::testing::TestServiceHost>> host =
        ui::testing::TestServiceHost::Start(std::move(options));
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    const nlohmann::json identity = Request("host_identity");
    ASSERT_TRUE(identity.contains("hostEpoch")) << identity.dump();
    epoch_ = identity["hostEpoch"];
  }

  // One request through the core program run as the test account: its reply.
  nlohmann::json Request(std::string_view method) {
    return host::testing::CoreRequest(*host_, method, "", epoch_);
  }

  // The admission's report, once the request succeeded.
  nlohmann::json Admission() {
    const nlohmann::json reply = Request("network_managed_admission");
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump() << host_->Log();
    return reply.value("diagnostic", nlohmann::json());
  }

  static nlohmann::json Report(std::vector<std::string> blockers) {
    return {{"schema", 1},
            {"scope", "managed_tun_admission"},
            {"admissionReady", blockers.empty()},
            {"vpnEnabled", false},
            {"blockers", blockers}};
  }

  platform::testing::ScopedMachineRoot machine_;
  std::unique_ptr<ui::testing::TestServiceHost> host_;
  std::string epoch_;
};

// The legacy mode's service host inspects the machine afresh for each request and adds its own
// blocker, the managed experiment being off: an uplink holding the IPv4 default route admits,
// a tunnel holding it anywhere in the table refuses, and no IPv4 default route at all is its own
// blocker.
TEST_F(NetworkMethodsHostTest, ManagedAdmissionJudgesTheMachinesTablesAsTheyAre) {
  VANTORA_REQUIRE_ROOT();
  Start();
  const nlohmann::json uplink = seed::Nic(7, kUplink, {{"type", kEthernet}});
  const nlohmann::json tunnel = seed::Nic(9, kTunnel, {{"type", kProprietaryVirtual}});
  const nlohmann::json addresses =
      nlohmann::json::array({seed::Address(7, "192.168.1.10/24"), seed::Address(9, "10.8.0.2/24")});
  struct Row {
    const char* name;
    nlohmann::json routes;
    std::vector<std::string> blockers;
  };
  const std::vector<Row> rows = {
      {"the uplink holds the default route",
       nlohmann::json::array({seed::RouteRow("0.0.0.0/0", 7, "192.168.1.1")}),
       {"managed_tun_experiment_disabled"}},
      {"a tunnel holds it after the uplink",
       nlohmann::json::array({seed::RouteRow("0.0.0.0/0", 7, "192.168.1.1"),
                              seed::RouteRow("0.0.0.0/0", 9, "10.8.0.1")}),
       {"competing_tunnel_default_route", "managed_tun_experiment_disabled"}},
      {"no IPv4 default route", nlohmann::json::array({seed::RouteRow("192.168.1.0/24", 7)}),
       {"ipv4_uplink_unavailable", "managed_tun_experiment_disabled"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    seed::SeedMachine(nlohmann::json::array({uplink, tunnel}), addresses, row.routes,
                      nlohmann::json::array());
    EXPECT_EQ(Admission(), Report(row.blockers));
  }
}

// An unfinished route journal in the data folder: the recovery gate's own code joins the report,
// after the inspection's codes.
TEST_F(NetworkMethodsHostTest, ManagedAdmissionCarriesTheRecoveryGatesRefusal) {
  VANTORA_REQUIRE_ROOT();
  Start({.data_files = {{"network.recovery.json", kPendingRouteJournal}}});
  seed::SeedMachine(nlohmann::json::array({seed::Nic(7, kUplink, {{"type", kEthernet}})}),
                    nlohmann::json::array({seed::Address(7, "192.168.1.10/24")}),
                    nlohmann::json::array({seed::RouteRow("0.0.0.0/0", 7, "192.168.1.1")}),
                    nlohmann::json::array());
  EXPECT_EQ(Admission(), Report({"managed_tun_experiment_disabled", "recovery_required"}));
}

}  // namespace
}  // namespace vantora
