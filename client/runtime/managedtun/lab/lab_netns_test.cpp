// The network labs on the kernel's tables of a namespace of the test's own: the mihomo engine
// double brings a real tun link up, the labs bind, check and remove a real route, and every run,
// passing or failing, leaves no lab link, no lab route and no journal behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/managedtun/lab/adapter_lab.h"
#include "client/runtime/managedtun/lab/dns_lab.h"
#include "client/runtime/managedtun/lab/packet_lab.h"
#include "client/runtime/managedtun/lab/roundtrip_lab.h"
#include "client/runtime/managedtun/lab/udp_lab.h"
#include "client/runtime/managedtun/lab/route_self_test.h"
#include "client/runtime/managedtun/lab/tun_route_lab.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/routesteps/mutator.h"
#include "testing/networklab/lab_fixture.h"
#include "testing/support/root.h"

namespace vantora::managedtun::lab {
namespace {

namespace fsys = std::filesystem;
namespace routes = networkhost::routes;
using networklab_test::LabNamespace;

nlohmann::json Parse(const json::Writer& w) { return nlohmann::json::parse(*w.Dump()); }

class LabNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    lab_ = std::make_unique<LabNamespace>();
  }
  void TearDown() override {
    if (!lab_) return;
    // Whatever a test did, the machine is as it was.
    EXPECT_TRUE(lab_->LabLinks().empty());
    EXPECT_EQ(lab_->LabRoutes(), "");
    lab_.reset();
  }
  std::unique_ptr<LabNamespace> lab_;
};

TEST_F(LabNetnsTest, TheAdapterLabBringsTheAdapterUpWithTheLabAddressAndTakesItAway) {
  const LabReport report = RunLab(Context::Background(), lab_->engines());
  const nlohmann::json doc = Parse(LabReportJSON(report));
  EXPECT_EQ(doc["success"], true) << doc.dump();
  EXPECT_EQ(doc["created"], true);
  EXPECT_EQ(doc["addressReady"], true);
  EXPECT_EQ(doc["removed"], true);
  EXPECT_EQ(doc["observedAddresses"], nlohmann::json::array({"198.18.97.1/30"}));
  EXPECT_EQ(doc["scope"], "isolated_tun_adapter");
  EXPECT_TRUE(std::regex_match(doc["interface"].get<std::string>(), std::regex("VNL[0-9a-f]{10}")));
  // No journal: no identity checkpoint.
  EXPECT_FALSE(doc.contains("interfaceId"));
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_TRUE(lab_->EngineRan());
}

// With a journal the adapter's identity is checkpointed; a failing exercise is the run's code,
// and the adapter and its intent journal are still cleared.
TEST_F(LabNetnsTest, AFailingExerciseStillClearsTheAdapterAndItsIntent) {
  std::string seen;
  const LabReport report = runJournaledAdapterLab(
      Context::Background(), lab_->engines(),
      [&](const Context&, const std::string& adapter, platform::ProcessId) -> Status {
        seen = adapter;
        EXPECT_EQ(lab_->LabLinks(), std::vector<std::string>{adapter});
        auto intent = networkhost::recovery::loadAdapterIntent(lab_->journal());
        EXPECT_TRUE(intent.has_value() && intent->has_value() && (*intent)->schema == 2);
        return Error("exercise_refused");
      },
      lab_->journal());
  EXPECT_FALSE(report.Success);
  EXPECT_EQ(report.Error, "route_exercise_failed");
  EXPECT_EQ(report.Interface, seen);
  EXPECT_TRUE(report.Removed);
  EXPECT_FALSE(report.InterfaceID.empty());
  EXPECT_FALSE(fsys::exists(lab_->adapter_journal()));
}

// The engine gives the adapter the address under another prefix length: never ready, the wait
// ends with the lab's context, the report shows what was seen and the adapter is still removed.
// The context is long enough for the engine to bring its adapter up on a loaded machine many
// times over; its end is what the test waits for, not a measure of anything.
TEST_F(LabNetnsTest, AnAdapterWithTheAddressUnderAnotherPrefixIsNeverReady) {
  ScopedContext lab = WithTimeout(Context::Background(), std::chrono::seconds(20));
  const LabReport report = runJournaledAdapterLabConfig(
      lab.ctx, lab_->engines(), nullptr, {}, [](const std::string& adapter) {
        engine::Config config = labConfig(adapter);
        nlohmann::json payload = nlohmann::json::parse(config.Payload);
        payload["dns"]["fake-ip-range"] = "198.18.97.1/29";
        config.Payload = payload.dump();
        return config;
      });
  EXPECT_FALSE(report.Success);
  EXPECT_EQ(report.Error, "adapter_not_ready");
  EXPECT_TRUE(report.Created);
  EXPECT_FALSE(report.AddressReady);
  EXPECT_EQ(report.ObservedAddresses, std::vector<std::string>{"198.18.97.1/29"});
  EXPECT_TRUE(report.Removed);
}

// The engine's record decides which program runs; a run refused there starts nothing.
TEST_F(LabNetnsTest, AnEngineRecordThatCannotBeTrustedStartsNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> record;  // none: the record is missing
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "engine_record_unavailable"},
      {"not json", "{", "engine_record_invalid"},
      {"another engine", R"({"id":"sing-box","sha256":"00"})", "engine_record_invalid"},
      {"bad digest", R"({"id":"mihomo","sha256":"not-a-digest"})", "engine_verification_failed"},
      {"other program's digest", std::string(R"({"id":"mihomo","sha256":")") +
                                     std::string(64, 'a') + "\"}",
       "tun_start_failed"},
  };
  const fsys::path record = lab_->engines() / "mihomo.build.json";
  const std::string good = fs::TestTempDir::Read(record);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove(record);
    if (c.record) fs::TestTempDir::Write(record, *c.record);
    const LabReport report = RunLab(Context::Background(), lab_->engines());
    EXPECT_EQ(report.Error, c.error);
    EXPECT_FALSE(report.Success);
    EXPECT_FALSE(report.Created);
    EXPECT_FALSE(lab_->EngineRan());
  }
  fs::TestTempDir::Write(record, good);
}

TEST_F(LabNetnsTest, AnAddressInTheLabRangeFailsThePreflightFirst) {
  lab_->ns().Ip("addr add 198.18.97.2/30 dev vtun0");
  const LabReport report = RunLab(Context::Background(), lab_->engines());
  EXPECT_EQ(Parse(LabReportJSON(report)).dump(),
            R"({"addressReady":false,"created":false,"error":"network_preflight_failed",)"
            R"("expectedAddress":"198.18.97.1/30","removed":false,"schema":1,)"
            R"("scope":"isolated_tun_adapter","success":false})");
  EXPECT_FALSE(lab_->EngineRan());
}

// The members of a TUN lab's report that only a run of the adapter lab and a bound route fill:
// before either, the nested adapter report is all zero and the route's destination empty.
void ExpectNothingRan(const TunRouteLabReport& report) {
  const nlohmann::json doc = Parse(TunRouteLabReportJSON(report));
  EXPECT_EQ(doc["adapter"].dump(),
            R"({"addressReady":false,"created":false,"expectedAddress":"","removed":false,)"
            R"("schema":0,"scope":"","success":false})");
  EXPECT_EQ(doc["route"].dump(),
            R"({"gateway":"","interfaceIndex":0,)"
            R"("route":{"destination":"","gateway":"","owner":""}})");
}

// Every TUN lab stops at the preflight before it looks at a journal or starts anything.
TEST_F(LabNetnsTest, EveryTunLabStopsAtTheFailedPreflight) {
  lab_->ns().Ip("addr add 198.18.97.2/30 dev vtun0");
  using Lab = TunRouteLabReport (*)(const Context&, const fsys::path&, const fsys::path&);
  const std::vector<std::pair<Lab, std::string>> labs = {
      {RunTunRouteLab, "isolated_tun_route"},
      {RunTunPacketLab, "isolated_tun_packet"},
      {RunTunUDPRoundTripLab, "isolated_tun_udp_roundtrip"},
      {RunTunRoundTripLab, "isolated_tun_roundtrip"},
      {RunTunDNSTransportLab, "isolated_tun_dns_transport"},
      {RunTunDNSHijackLab, "isolated_tun_dns_hijack"},
  };
  for (const auto& [run, scope] : labs) {
    SCOPED_TRACE(scope);
    const TunRouteLabReport report = run(Context::Background(), lab_->engines(), lab_->journal());
    EXPECT_EQ(report.Scope, scope);
    EXPECT_EQ(report.Error, "network_preflight_failed");
    EXPECT_EQ(report.JournalState, "not_checked");
    EXPECT_EQ(report.AdapterJournalState, "");
    ExpectNothingRan(report);
    EXPECT_FALSE(report.DNSAlternatePort);
  }
  EXPECT_FALSE(lab_->EngineRan());
}

// --- the route self-test ---

TEST_F(LabNetnsTest, TheRouteSelfTestAddsTheRouteOnLoopbackAndRemovesIt) {
  const RouteLabReport report = RunRouteSelfTest(Context::Background());
  EXPECT_EQ(*RouteLabReportJSON(report).Dump(),
            R"({"schema":1,"scope":"isolated_route","success":true,"interfaceIndex":)" +
                std::to_string(lab_->ns().Index("lo")) +
                R"(,"destination":"198.18.255.254/32","added":true,"removed":true})");
}

TEST_F(LabNetnsTest, ARouteAlreadyThereRefusesTheRouteSelfTestAndStays) {
  lab_->ns().Ip("route add 198.18.255.254/32 dev uplink0");
  const RouteLabReport report = RunRouteSelfTest(Context::Background());
  EXPECT_FALSE(report.Success);
  EXPECT_EQ(report.Error, "lab_destination_occupied");
  EXPECT_FALSE(report.Added);
  EXPECT_FALSE(report.Removed);
  EXPECT_NE(lab_->LabRoutes().find("dev uplink0"), std::string::npos);
  lab_->ns().Ip("route del 198.18.255.254/32 dev uplink0");
}

TEST_F(LabNetnsTest, WithoutALoopbackRouteTheRouteSelfTestAddsNothing) {
  lab_->ns().Ip("route del 127.0.0.0/8 dev lo table local");
  const RouteLabReport report = RunRouteSelfTest(Context::Background());
  EXPECT_EQ(*RouteLabReportJSON(report).Dump(),
            R"({"schema":1,"scope":"isolated_route","success":false,)"
            R"("destination":"198.18.255.254/32","added":false,"removed":false,)"
            R"("error":"loopback_interface_missing"})");
}

// The system's table with one operation failing.
class FailingMutator : public routes::SystemRouteMutator {
 public:
  enum class Fail { kNothing, kFirstSnapshot, kAdd, kDelete };
  explicit FailingMutator(Fail fail) : fail_(fail) {}
  Status AddRoute(const Context& ctx, const routes::BoundRoute& route) override {
    if (fail_ == Fail::kAdd) return Error("add refused");
    return SystemRouteMutator::AddRoute(ctx, route);
  }
  Status DeleteRoute(const Context& ctx, const routes::BoundRoute& route) override {
    if (fail_ == Fail::kDelete) return Error("delete refused");
    return SystemRouteMutator::DeleteRoute(ctx, route);
  }
  Result<std::vector<networkhost::inventory::ExistingRoute>> SnapshotRoutes(
      const Context& ctx) override {
    if (fail_ == Fail::kFirstSnapshot && snapshots_++ == 0) return Error("table unreadable");
    return SystemRouteMutator::SnapshotRoutes(ctx);
  }

 private:
  Fail fail_;
  int snapshots_ = 0;
};

TEST_F(LabNetnsTest, TheRouteSelfTestReportsEachFailureWithoutClaimingSuccess) {
  struct Case {
    std::string name;
    bool elevated;
    FailingMutator::Fail fail;
    std::string json;
  };
  const std::string lo = std::to_string(lab_->ns().Index("lo"));
  const std::vector<Case> cases = {
      {"not elevated", false, FailingMutator::Fail::kNothing,
       R"({"schema":1,"scope":"isolated_route","success":false,"destination":"198.18.255.254/32",)"
       R"("added":false,"removed":false,"error":"administrator_required"})"},
      {"table unreadable", true, FailingMutator::Fail::kFirstSnapshot,
       R"({"schema":1,"scope":"isolated_route","success":false,"destination":"198.18.255.254/32",)"
       R"("added":false,"removed":false,"error":"route_snapshot_failed"})"},
      {"add refused", true, FailingMutator::Fail::kAdd,
       R"({"schema":1,"scope":"isolated_route","success":false,"interfaceIndex":)" + lo +
           R"(,"destination":"198.18.255.254/32","added":false,"removed":false,)"
           R"("error":"route_add_failed"})"},
      {"delete refused", true, FailingMutator::Fail::kDelete,
       R"({"schema":1,"scope":"isolated_route","success":false,"interfaceIndex":)" + lo +
           R"(,"destination":"198.18.255.254/32","added":true,"removed":false,)"
           R"("error":"route_remove_failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RouteLabReport report = runRouteSelfTestWith(
        Context::Background(),
        {.elevated = c.elevated, .mutator = std::make_shared<FailingMutator>(c.fail)});
    EXPECT_EQ(*RouteLabReportJSON(report).Dump(), c.json);
    // A route the test could not delete is taken away here, so the next case starts clean.
    if (!lab_->LabRoutes().empty()) lab_->ns().Ip("route del 198.18.255.254/32");
  }
}

// --- the TUN route lab ---

TEST_F(LabNetnsTest, TheTunRouteLabJournalsTheRouteThroughTheAdapterAndClearsEverything) {
  const TunRouteLabReport report =
      RunTunRouteLab(Context::Background(), lab_->engines(), lab_->journal());
  const nlohmann::json doc = Parse(TunRouteLabReportJSON(report));
  EXPECT_EQ(doc["success"], true) << doc.dump();
  EXPECT_EQ(doc["scope"], "isolated_tun_route");
  EXPECT_EQ(doc["checkpointVerified"], true);
  EXPECT_EQ(doc["cleanup"]["phase"], "closed");
  EXPECT_EQ(doc["apply"]["phase"], "committed");
  EXPECT_EQ(doc["journalState"], "clear");
  EXPECT_EQ(doc["adapterJournalState"], "clear");
  EXPECT_EQ(doc["journal"], lab_->journal().string());
  EXPECT_EQ(doc["adapter"]["success"], true);
  EXPECT_EQ(doc["route"]["route"]["destination"], "198.18.255.254/32");
  EXPECT_EQ(doc["route"]["interfaceId"], doc["adapter"]["interfaceId"]);
  EXPECT_EQ(doc["packetObserved"], false);
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_FALSE(fsys::exists(lab_->journal()));
  EXPECT_FALSE(fsys::exists(lab_->adapter_journal()));
}

TEST_F(LabNetnsTest, ALabRouteAlreadyThereRefusesTheLabBeforeAnyAdapter) {
  lab_->ns().Ip("route add 198.18.255.254/32 dev uplink0");
  const TunRouteLabReport report =
      RunTunRouteLab(Context::Background(), lab_->engines(), lab_->journal());
  EXPECT_EQ(report.Error, "lab_destination_occupied");
  EXPECT_FALSE(report.Success);
  EXPECT_EQ(report.JournalState, "clear");
  EXPECT_EQ(report.AdapterJournalState, "clear");
  ExpectNothingRan(report);
  EXPECT_FALSE(lab_->EngineRan());
  lab_->ns().Ip("route del 198.18.255.254/32 dev uplink0");
}

// A record left in either journal closes the gate; the lab leaves the record exactly as it was.
TEST_F(LabNetnsTest, ALeftoverRecordClosesTheGateAndStaysByteForByte) {
  struct Case {
    std::string name;
    fsys::path file;
    std::string text;
    std::string journal_state;
    std::string adapter_state;
  };
  const std::vector<Case> cases = {
      {"adapter intent", lab_->adapter_journal(),
       R"({"schema":1,"id":"tx-0123456789abcdef0123456789abcdef","name":"VNL0123456789"})",
       "clear", "pending"},
      {"route journal", lab_->journal(),
       R"({"schema":1,"id":"tx-0123456789abcdef0123456789abcdef","state":"recovery_required",)"
       R"("createdAt":"2026-12-14T17:00:00Z","routes":[{"route":{"destination":)"
       R"("198.18.255.254/32","owner":"tunnel","gateway":""},"interfaceIndex":12,"gateway":""}]})",
       "pending", "clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::TestTempDir::Write(c.file, c.text);
    const TunRouteLabReport report =
        RunTunRouteLab(Context::Background(), lab_->engines(), lab_->journal());
    EXPECT_EQ(report.Error, "recovery_gate_blocked");
    EXPECT_EQ(report.JournalState, c.journal_state);
    EXPECT_EQ(report.AdapterJournalState, c.adapter_state);
    EXPECT_EQ(fs::TestTempDir::Read(c.file), c.text);
    EXPECT_FALSE(lab_->EngineRan());
    fsys::remove(c.file);
  }
}

// The lab's own context ends while the route is held (a host closing the lab): the engine runs on
// until the cleanup stops it, so the adapter is still there when the hold returns and the route
// session closes its route through it on its own bounded context; then the adapter goes, and
// both journals are clear.
TEST_F(LabNetnsTest, AHoldCutShortStillClosesTheRouteAndRemovesTheAdapter) {
  ScopedContext lab = WithCancel(Context::Background());
  bool route_seen = false;
  std::vector<std::string> links_after_cancel;
  const TunRouteLabReport report = runConfiguredTunRouteLab(
      lab.ctx, lab_->engines(), lab_->journal(), labConfig,
      [&](const Context& c, platform::ProcessId) -> Status {
        route_seen = lab_->LabRoutes().find("dev VNL") != std::string::npos;
        lab.cancel.Cancel();
        links_after_cancel = lab_->LabLinks();
        return SleepFor(c, kLabHold);
      });
  EXPECT_TRUE(route_seen);
  EXPECT_EQ(links_after_cancel, std::vector<std::string>{report.Adapter.Interface});
  EXPECT_FALSE(report.Success);
  EXPECT_EQ(report.Error, "lab_hold_cancelled");
  EXPECT_EQ(report.Cleanup.Phase, "closed");
  EXPECT_TRUE(report.Adapter.Removed);
  EXPECT_EQ(report.JournalState, "clear");
  EXPECT_EQ(report.AdapterJournalState, "clear");
}

// --- the TUN packet lab ---

TEST_F(LabNetnsTest, ThePacketLabSeesTheEngineRejectItsDatagram) {
  const TunRouteLabReport report =
      RunTunPacketLab(Context::Background(), lab_->engines(), lab_->journal());
  const nlohmann::json doc = Parse(TunRouteLabReportJSON(report));
  EXPECT_EQ(doc["success"], true) << doc.dump();
  EXPECT_EQ(doc["scope"], "isolated_tun_packet");
  EXPECT_EQ(doc["packetObserved"], true);
  EXPECT_EQ(doc["checkpointVerified"], true);
  EXPECT_EQ(doc["journalState"], "clear");
  EXPECT_EQ(doc["adapterJournalState"], "clear");
}

// --- the TUN UDP round-trip lab ---

TEST_F(LabNetnsTest, TheUDPLabsDatagramsComeBackThroughTheProxy) {
  const TunRouteLabReport report =
      RunTunUDPRoundTripLab(Context::Background(), lab_->engines(), lab_->journal());
  const nlohmann::json doc = Parse(TunRouteLabReportJSON(report));
  EXPECT_EQ(doc["success"], true) << doc.dump();
  EXPECT_EQ(doc["scope"], "isolated_tun_udp_roundtrip");
  EXPECT_EQ(doc["udpRoundTripVerified"], true);
  EXPECT_EQ(doc["journalState"], "clear");
  EXPECT_EQ(doc["adapterJournalState"], "clear");
}

// --- the TUN HTTP round-trip lab ---

TEST_F(LabNetnsTest, TheHTTPRequestTravelsThroughTheProxysTunnelAndBack) {
  const TunRouteLabReport report =
      RunTunRoundTripLab(Context::Background(), lab_->engines(), lab_->journal());
  const nlohmann::json doc = Parse(TunRouteLabReportJSON(report));
  EXPECT_EQ(doc["success"], true) << doc.dump();
  EXPECT_EQ(doc["scope"], "isolated_tun_roundtrip");
  EXPECT_EQ(doc["roundTripVerified"], true);
  EXPECT_EQ(doc["journalState"], "clear");
}

// --- the TUN DNS labs ---

TEST_F(LabNetnsTest, TheDNSQueryTravelsAsAPlainDatagramAndComesBackByteForByte) {
  const TunRouteLabReport report =
      RunTunDNSTransportLab(Context::Background(), lab_->engines(), lab_->journal());
  const nlohmann::json doc = Parse(TunRouteLabReportJSON(report));
  EXPECT_EQ(doc["success"], true) << doc.dump();
  EXPECT_EQ(doc["scope"], "isolated_tun_dns_transport");
  EXPECT_EQ(doc["dnsTransportVerified"], true);
  EXPECT_EQ(doc["dnsDestinationPort"], 53);
  EXPECT_EQ(doc["dnsAssociationReady"], true);
  EXPECT_EQ(doc["dnsFixtureSeen"], true);
  EXPECT_FALSE(doc.contains("dnsAlternatePort"));
  EXPECT_FALSE(doc.contains("dnsExchangeError"));
}

// Port 53 blocked on the way out (nftables in the namespace): the port-53 run fails cleanly,
// the repeat on 1053 passes, and the outer report keeps its own verdict and port.
TEST_F(LabNetnsTest, ABlockedPort53IsToldApartByTheRepeatOnTheAlternatePort) {
  const std::string nft = "ip netns exec " + lab_->ns().name() + " nft ";
  platform::net_test::Shell(nft + "add table inet lab_block");
  platform::net_test::Shell(nft +
                            "'add chain inet lab_block out { type filter hook output priority 0; }'");
  platform::net_test::Shell(nft + "add rule inet lab_block out udp dport 53 drop");
  const TunRouteLabReport report =
      RunTunDNSTransportLab(Context::Background(), lab_->engines(), lab_->journal());
  EXPECT_FALSE(report.Success);
  EXPECT_EQ(report.DNSDestinationPort, 53);
  EXPECT_EQ(report.Error, "dns_transport_not_verified");
  EXPECT_FALSE(report.DNSExchangeError.empty());
  ASSERT_TRUE(report.DNSAlternatePort);
  EXPECT_TRUE(report.DNSAlternatePort->Success) << report.DNSAlternatePort->Error;
  EXPECT_EQ(report.DNSAlternatePort->DNSDestinationPort, 1053);
  EXPECT_EQ(report.JournalState, "clear");
  EXPECT_EQ(report.AdapterJournalState, "clear");
}

TEST_F(LabNetnsTest, TheDNSModuleAnswersTheCapturedQueryThroughTheProxy) {
  const TunRouteLabReport report =
      RunTunDNSHijackLab(Context::Background(), lab_->engines(), lab_->journal());
  const nlohmann::json doc = Parse(TunRouteLabReportJSON(report));
  EXPECT_EQ(doc["success"], true) << doc.dump();
  EXPECT_EQ(doc["scope"], "isolated_tun_dns_hijack");
  EXPECT_EQ(doc["dnsHijackVerified"], true);
  EXPECT_EQ(doc["dnsDestinationPort"], 53);
}

// An engine whose log stream never says anything: the hold runs out, the route and the adapter
// still go, and the report names what was missing.
TEST(LabPacketSilentTest, ASilentLogStreamReportsThePacketNotObserved) {
  VANTORA_REQUIRE_ROOT();
  LabNamespace lab(nlohmann::json{{"logs", "silent"}});
  const TunRouteLabReport report =
      RunTunPacketLab(Context::Background(), lab.engines(), lab.journal());
  EXPECT_FALSE(report.Success);
  EXPECT_FALSE(report.PacketObserved);
  EXPECT_EQ(report.Error, "packet_not_observed");
  EXPECT_EQ(report.Cleanup.Phase, "closed");
  EXPECT_TRUE(report.Adapter.Removed);
  EXPECT_EQ(report.JournalState, "clear");
  EXPECT_EQ(report.AdapterJournalState, "clear");
  EXPECT_TRUE(lab.LabLinks().empty());
}

}  // namespace
}  // namespace vantora::managedtun::lab
