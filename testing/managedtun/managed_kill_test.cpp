// A managed start killed at each of its stages, once its session runs, and at each step of the
// session's close: the host is a process of its own (vantora-managed-start-host) held at the
// point and killed with SIGKILL, its engine double dying with it. Then the owned-network recovery
// runs over the journals it left, and afterwards nothing of the killed session is left (no
// managed link or adapter, no half-default or server route, no journal; over the crash guard, the
// guard's four rules alone) and the next start and its Close succeed. On the kernel's tables of a
// network name space of the test's own, and on the emulated tables and filter store with the
// egress filter bound over the crash guard. A start whose engine gives its adapter the address
// before it brings the link up applies its routes only once the link is up.
//
// The same program as a host serving such starts as managed tunnel operations, on a name space's
// kernel tables: begun, healthy, reported and stopped through the control server (also by the
// per-request client of the core program), its health refused once the engine is gone; stopped
// with a tunnel up, its strict close shutting the tunnel down; and stopped with its stop budget
// running out, or killed with a tunnel up and at each step of its strict close, after which the
// next host's start (or the offline recovery first) gives the network back and proves the earlier
// operation closed.
//
// The start that also takes the tunnel's DNS through the owned relay, on a name space's kernel
// tables with Debian's dnsmasq behind dnsdist's DNS-over-HTTPS as the relay's upstream: the
// tunnel's name server is the relay while the session runs and names resolve through it; its
// close gives the name server back and removes the DNS journal before the adapter intent; and a
// kill at each of its stages and close steps is given back exactly, by the owned-network recovery
// the next host runs or by vantora-guard -recover-network, after which the next such start runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/runtime/cmd/vantora-guard/network_recovery.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/managedtun/startup_error.h"
#include "client/runtime/managedtun/test_support.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/dns/registry_sources.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/session/lease_rules.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/reg_patch.h"
#include "client/runtime/platform/registry/registry.h"
#include "client/runtime/profile/test_profiles.h"
#include "client/runtime/vuru/adapter/identity.h"
#include "testing/dns/dns_peers.h"
#include "testing/engines/double_adapter.h"
#include "testing/engines/engines_fixture.h"
#include "testing/identity/identity_test_support.h"
#include "testing/managedtun/managed_host_client.h"
#include "testing/managedtun/managed_start_host.h"
#include "testing/support/ahead_clock.h"
#include "testing/support/eventually.h"
#include "testing/support/lapsed_routes.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::managedtun {
namespace {

namespace fsys = std::filesystem;
namespace crashguard = networkhost::crashguard;
namespace recovery = networkhost::recovery;

// The server: reached through the uplink's default route on either table.
constexpr char kEndpoint[] = "203.0.113.20";
constexpr char kGuardSession[] = "tx-00112233445566778899aabbccddeeff";

enum class Tables { kKernel, kEmulatedGuarded };

// A killed run's routes are leased (they lapse unless renewed): its recovery waits for them to
// lapse before it calls the network clear. The recoveries here run once they have lapsed, on a
// wall clock that far ahead, as a recovery after a real crash meets them, instead of waiting the
// lease out in real time.
const std::chrono::seconds kLeasesLapsed{networkhost::session::kLeaseLifetimeSeconds};
Clock& LeasesLapsedClock() {
  static vantora::testing::AheadClock clock(kLeasesLapsed);
  return clock;
}

struct KillRow {
  Tables tables;
  std::string_view point;
};

void PrintTo(const KillRow& row, std::ostream* out) {
  *out << (row.tables == Tables::kKernel ? "kernel " : "guarded ") << row.point;
}

// A point with this suffix is also recovered by the offline recovery.
constexpr std::string_view kOfflineSuffix = "_guard";

// The row's point without the suffix.
std::string PointOf(const KillRow& row) {
  std::string point(row.point);
  if (point.ends_with(kOfflineSuffix)) point.resize(point.size() - kOfflineSuffix.size());
  return point;
}
bool OfflineRecovers(const KillRow& row) { return row.point.ends_with(kOfflineSuffix); }

std::string Name(const ::testing::TestParamInfo<KillRow>& info) {
  return std::string(info.param.tables == Tables::kKernel ? "Kernel_" : "Guarded_") +
         std::string(info.param.point);
}

// Every point a start with the native table passes (the DNS stages are not this start's), the
// running session, and every step of its close; the filter's two stages and its close step only
// where the filter is bound.
std::vector<KillRow> Rows() {
  std::vector<KillRow> rows;
  for (Tables tables : {Tables::kKernel, Tables::kEmulatedGuarded}) {
    const bool guarded = tables == Tables::kEmulatedGuarded;
    for (std::string_view stage : managedStartupStages) {
      if (stage == kStagePrepareConfig || stage == kStageDNSActivate ||
          stage == kStageDNSRecoveryCheck || stage == kStageSystemHealth ||
          stage == kStageDNSContext || stage == kStageDNSPrepare || stage == kStageDNSBind) {
        continue;
      }
      if (!guarded && (stage == kStageStartupFilter || stage == kStageFilterPromote)) continue;
      rows.push_back({tables, stage});
    }
    rows.push_back({tables, testing::kHostReady});
    for (std::string_view step : testing::kCloseSteps) {
      if (!guarded && step == "close_filter") continue;
      rows.push_back({tables, step});
    }
  }
  return rows;
}

class ManagedStartKillTest : public ::testing::TestWithParam<KillRow> {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    data_ = crashguard::testing::MakeDataFolder(dir_.path() / "ProgramData");
    if (Kernel()) {
      ns_ = std::make_unique<platform::net_test::TestNamespace>();
    } else {
      testing::SeedUplink();
      auto journal = crashguard::CrashGuardJournal::Open(data_ / crashguard::kCrashGuardJournalName);
      ASSERT_TRUE(journal);
      ASSERT_TRUE((*journal)->WriteIntent(crashguard::testing::GoodRecord()));
      ASSERT_TRUE(crashguard::NewNativeCrashGuardBackend()->InstallAtomic(
          Context::Background(), crashguard::testing::GoodRecord()));
    }
    ASSERT_TRUE(vantora::testing::InstallTestEngines(engines_).has_value());
    std::ofstream(engines_ / "mihomo.double.json")
        << nlohmann::json{{"machine_root", root_.path().string()}}.dump();
  }
  void TearDown() override { ns_.reset(); }

  bool Kernel() const { return GetParam().tables == Tables::kKernel; }

  testing::ManagedStartHostArgs Args(std::string_view pause) const {
    return {.engines = engines_,
            .work = dir_.path() / "work",
            .data = data_,
            .endpoint = kEndpoint,
            .pause = std::string(pause),
            .netns = Kernel() ? ns_->name() : "",
            .guard_session = Kernel() ? "" : kGuardSession};
  }

  // The processes that run the engine's program.
  std::vector<int> EngineProcesses() const {
    const fsys::path program = engine::EngineExecutablePath(engines_, "mihomo");
    std::vector<int> pids;
    for (const auto& entry : fsys::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fsys::read_symlink(entry.path() / "exe", ec) == program) pids.push_back(std::stoi(pid));
    }
    return pids;
  }

  // Waits until no process runs the engine's program any more: the kill-on-close job ends the
  // engine once its host is gone, not at the same instant.
  void AwaitEngineGone() const {
    for (const int pid : EngineProcesses()) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;  // already gone
      pollfd exited{.fd = fd, .events = POLLIN, .revents = 0};
      while (::poll(&exited, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(fd);
    }
  }

  // On the platform a tunnel adapter goes with the handle of the engine that made it, its
  // addresses and routes with it. In the emulated tables the double's watcher takes it away once
  // the double is gone, unless the kill-on-close job ends the watcher too, before or in the middle
  // of that: the test then takes away what the platform would have, a dead owner's adapter (left
  // down) and the rows of an adapter no longer listed.
  static void TakeDeadAdaptersAway() {
    // The watcher that owns the double's adapter is not the engine's program: it ends with the
    // job too, a moment later. Only once every such owner is gone is the adapter's state final.
    ASSERT_TRUE(vantora::testing::Eventually([] {
      Result<nlohmann::json> now = platform::DumpNet(Context::Background());
      if (!now) return false;
      for (const auto& row : (*now)["interfaces"]) {
        const std::optional<platform::ProcessStamp> owner =
            row.contains("owner") ? platform::OwnerFromJson(row["owner"]) : std::nullopt;
        if (row.value("alias", "").starts_with("VNL") && owner && platform::IsAlive(*owner)) {
          return false;
        }
      }
      return true;
    }));
    Result<nlohmann::json> net = platform::DumpNet(Context::Background());
    ASSERT_TRUE(net);
    std::set<uint32_t> listed;
    std::set<uint32_t> gone;
    for (const auto& row : (*net)["interfaces"]) {
      const uint32_t index = row.value("index", 0u);
      listed.insert(index);
      // Down, or still up with an owner that is gone: the job ended the double's watcher before
      // it could take its own adapter down.
      const std::optional<platform::ProcessStamp> owner =
          row.contains("owner") ? platform::OwnerFromJson(row["owner"]) : std::nullopt;
      if (row.value("alias", "").starts_with("VNL") &&
          (row.value("operStatus", 0u) != platform::kIfOperUp ||
           (owner && !platform::IsAlive(*owner)))) {
        gone.insert(index);
      }
    }
    for (const char* table : {"addresses", "routes"}) {
      for (const auto& row : net->value(table, nlohmann::json::array())) {
        if (!listed.contains(row.value("index", 0u))) gone.insert(row.value("index", 0u));
      }
    }
    for (uint32_t index : gone) vantora::testing::RemoveEmulatedAdapter(index);
  }

  Status Recover() const {
    Result<guardtool::OwnedNetworkJournals> journals = guardtool::OpenOwnedNetworkJournals(data_);
    if (!journals) return journals.error();
    return guardtool::RecoverOwnedNetworkBeforeRelease(Context::Background(LeasesLapsedClock()),
                                                       *journals);
  }

  // What is left of managed sessions, one line per thing, empty when nothing is; with `now`, as
  // the tables read at this moment rather than once a killed run's leases have lapsed.
  std::vector<std::string> Leftovers(bool now = false) const {
    std::vector<std::string> left;
    for (const fsys::path& journal :
         {data_ / recovery::kRecoveryJournalName,
          recovery::AdapterIntentPath(data_ / recovery::kRecoveryJournalName),
          data_ / networkhost::filter::kEgressJournalName}) {
      if (fsys::exists(journal)) left.push_back("journal " + journal.filename().string());
    }
    if (Kernel()) {
      std::istringstream links(ns_->Ip("-o link show"));
      for (std::string line; std::getline(links, line);) {
        if (line.find(": VNL") != std::string::npos) left.push_back("link " + line);
      }
      for (const std::string route : {"0.0.0.0/1", "128.0.0.0/1", kEndpoint}) {
        const std::string shown = ns_->Ip("-4 route show " + route);
        if (!shown.empty()) left.push_back("route " + shown);
      }
      return left;
    }
    // The emulated tables as they read once the killed run's leases have lapsed: a lapsed route
    // is gone from what the platform shows.
    const Context lapsed = now ? Context::Background() : Context::Background(LeasesLapsedClock());
    Result<std::vector<platform::InterfaceRow>> interfaces = platform::Interfaces(lapsed);
    EXPECT_TRUE(interfaces);
    for (const platform::InterfaceRow& row :
         interfaces.value_or(std::vector<platform::InterfaceRow>{})) {
      if (row.alias.starts_with("VNL")) left.push_back("adapter " + row.alias);
    }
    Result<nlohmann::json> net = platform::DumpNet(lapsed);
    EXPECT_TRUE(net);
    for (const auto& address : net.value_or(nlohmann::json::object()).value(
             "addresses", nlohmann::json::array())) {
      if (address.value("address", "").starts_with("198.18.97.")) {
        left.push_back("address " + address.dump());
      }
    }
    for (const auto& route : net.value_or(nlohmann::json::object()).value(
             "routes", nlohmann::json::array())) {
      const std::string prefix = route.value("destination", "");
      if (prefix == "0.0.0.0/1" || prefix == "128.0.0.0/1" ||
          prefix == std::string(kEndpoint) + "/32") {
        left.push_back("route " + route.dump());
      }
    }
    const crashguard::CrashGuardRecord guard = crashguard::testing::GoodRecord();
    const platform::wfp_test::WfpDump store = crashguard::testing::StoreNow();
    if (store.filters.size() != guard.rules.size()) {
      for (const auto& rule : store.filters) left.push_back("rule " + rule.name);
    }
    return left;
  }

  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  fsys::path data_;
  fsys::path engines_ = dir_.path() / "engines";
  std::unique_ptr<platform::net_test::TestNamespace> ns_;
};

TEST_P(ManagedStartKillTest, NothingIsLeftThatRecoveryCannotGiveBack) {
  const std::string point(GetParam().point);
  {
    Result<testing::ManagedStartHost> host = testing::ManagedStartHost::Start(VANTORA_MANAGED_START_HOST, Args(point));
    ASSERT_TRUE(host) << host.error().Text();
    ASSERT_EQ(host->Line(), std::string(testing::kHostPaused) + " " + point);
    // A running session is all there: what the checks below look for is what it made.
    if (point == testing::kHostReady) {
      EXPECT_GE(Leftovers(/*now=*/true).size(), Kernel() ? 6u : 7u);
    }
    ASSERT_TRUE(host->Kill());
  }
  AwaitEngineGone();
  if (!Kernel()) TakeDeadAdaptersAway();
  // The kernel unregisters a tun link after its last handle closed, a moment after its engine is
  // gone: recovery meets the machine as it is once the platform has taken the adapter away.
  if (Kernel()) {
    ASSERT_TRUE(vantora::testing::Eventually([&] {
      return ns_->Ip("-o link show").find(": VNL") == std::string::npos;
    })) << ns_->Ip("-o link show");
  }

  Status recovered = Recover();
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // The next start runs to its end and closes: the host prints that it missed a point no start
  // reaches.
  Result<testing::ManagedStartHost> next = testing::ManagedStartHost::Start(VANTORA_MANAGED_START_HOST, Args("never"));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Line(), "missed never");
  ASSERT_TRUE(next->Kill());
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Points, ManagedStartKillTest, ::testing::ValuesIn(Rows()), Name);

// An engine whose adapter has its address while its link is still down (the double holds the
// link down until the test opens its gate): the start waits for the link to be up before it
// applies its routes, which the kernel would refuse through a link that is down.
class ManagedStartLinkTest : public ManagedStartKillTest {};

TEST_P(ManagedStartLinkTest, TheRoutesWaitForTheAdaptersLinkToBeUp) {
  const fsys::path gate = dir_.path() / "link-up";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::ofstream(engines_ / "mihomo.double.json")
      << nlohmann::json{{"machine_root", root_.path().string()}, {"link_up_gate", gate.string()}}
             .dump();
  testing::ManagedStartHostArgs args = Args("never");
  args.report_adapter = true;
  Result<testing::ManagedStartHost> host =
      testing::ManagedStartHost::Start(VANTORA_MANAGED_START_HOST, args);
  ASSERT_TRUE(host) << host.error().Text();
  // The start's adapter wait has seen the adapter with the managed address, its link held down,
  // and has looked again instead of going on to the routes.
  ASSERT_EQ(host->Line(), "adapter waiting");
  EXPECT_EQ(ns_->Ip("-o link show up").find(": VNL"), std::string::npos)
      << ns_->Ip("-o link show");
  // The gate opened for writing lets the double's open to read return, now or once it gets
  // there: the link comes up. (Opened for reading too, so the open never waits for the double:
  // a start that failed meanwhile has ended it.)
  const int opened = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  EXPECT_EQ(host->Line(), "missed never");
  ::close(opened);
  ASSERT_TRUE(host->Kill());
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kernel, ManagedStartLinkTest,
                         ::testing::Values(KillRow{Tables::kKernel, "link_up"}), Name);

// The serving host on a name space's kernel tables, and a client of its control pipe.
class ManagedTunnelHostTest : public ManagedStartKillTest {
 protected:
  void SetUp() override {
    ManagedStartKillTest::SetUp();
    if (IsSkipped()) return;
    // Placed by the administrator, as the system never makes it.
    fsys::create_directory(data_ / "managed-tun-recovery");
    ::chmod((data_ / "managed-tun-recovery").c_str(), 0700);
  }

  testing::ManagedStartHostArgs ServeArgs(std::string_view pause, int64_t stop_budget_ms = 0,
                                          bool leases_lapsed = false) {
    testing::ManagedStartHostArgs args = Args(pause);
    args.serve = dir_.path() / "host.token";
    args.stop_budget_ms = stop_budget_ms;
    if (leases_lapsed) {
      args.clock_ahead_ms = std::chrono::milliseconds(kLeasesLapsed).count();
    }
    return args;
  }

  // Starts the host and waits until it serves; its host epoch. With `leases_lapsed` it starts
  // once an earlier killed run's route leases have lapsed.
  std::string Serve(std::optional<testing::ManagedStartHost>& host, std::string_view pause,
                    int64_t stop_budget_ms = 0, bool leases_lapsed = false) {
    Result<testing::ManagedStartHost> started = testing::ManagedStartHost::Start(
        VANTORA_MANAGED_START_HOST, ServeArgs(pause, stop_budget_ms, leases_lapsed));
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return "";
    host.emplace(std::move(*started));
    const std::string line = host->Line();
    EXPECT_TRUE(line.starts_with("serving ")) << line;
    return line.starts_with("serving ") ? line.substr(8) : "";
  }

  host::Response Ask(const std::string& method, const std::string& params,
                     const std::string& epoch) const {
    return client_.Ask(method, params, epoch);
  }
  static nlohmann::json Diagnostic(const host::Response& reply) {
    return testing::ManagedHostClient::Diagnostic(reply);
  }
  static std::string Profile() { return testing::ManagedHostClient::Profile(kEndpoint); }
  // Begins a tunnel under `key` and waits for its start to end; the operation's id.
  std::string BeginCompleted(const std::string& epoch, const std::string& key) {
    return client_.BeginCompleted(epoch, key, kEndpoint);
  }

  // Ends the engine double as a failing engine ends.
  void KillEngine() const {
    for (const int pid : EngineProcesses()) ::kill(pid, SIGKILL);
    AwaitEngineGone();
  }

  bool LinkUp() const { return ns_->Ip("-o link show").find(": VNL") != std::string::npos; }

  vantora::testing::ScopedEnv pipe_user_{"VANTORA_PIPE_USER_SID",
                                         platform::SidForUid(4242).ToString()};
  testing::ManagedHostClient client_{VANTORA_MANAGED_START_HOST, dir_.path() / "host.token"};
};

constexpr char kRequestKey[] = "000000000000000000000000000000a1";

TEST_P(ManagedTunnelHostTest, BeginHealthyStatusEndThroughTheControlServer) {
  std::optional<testing::ManagedStartHost> host;
  const std::string epoch = Serve(host, "never");
  ASSERT_FALSE(epoch.empty());
  const nlohmann::json identity = Diagnostic(Ask("managed_tun_identity", "", ""));
  EXPECT_EQ(identity["available"], true);
  EXPECT_EQ(identity["durableRecoveryAvailable"], true);
  EXPECT_EQ(identity["healthAvailable"], true);

  const std::string id = BeginCompleted(epoch, kRequestKey);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_TRUE(LinkUp());
  const host::Response status = Ask("status", "", epoch);
  EXPECT_EQ(status.state, "tun_state_unknown");
  EXPECT_EQ(status.session_id, id);
  const host::Response healthy =
      Ask("managed_tun_health", R"({"operationId":")" + id + "\"}", epoch);
  EXPECT_TRUE(healthy.ok) << healthy.error;
  EXPECT_EQ(Diagnostic(healthy)["scope"], "managed_tun_health");
  EXPECT_EQ(Diagnostic(healthy)["operationId"], id);

  // The engine fails: the health is no longer confirmed.
  KillEngine();
  EXPECT_TRUE(vantora::testing::Eventually([&] {
    return Ask("managed_tun_health", R"({"operationId":")" + id + "\"}", epoch).error ==
           "managed_tun_health_unconfirmed";
  }));

  const nlohmann::json stopped = Diagnostic(
      Ask("stop_managed_tun_operation", R"({"operationId":")" + id + "\"}", epoch));
  EXPECT_EQ(stopped["state"], "closed") << stopped.dump();
  EXPECT_EQ(stopped["cleanupVerified"], true) << stopped.dump();
  EXPECT_EQ(Ask("status", "", epoch).state, "idle");
  EXPECT_TRUE(fsys::exists(data_ / "managed-tun-recovery" /
                           (epoch + "-" + kRequestKey + ".closure")));

  // Stopped with a second tunnel up, the strict close shuts it down and records its closure.
  const std::string second_key = "000000000000000000000000000000a2";
  const std::string second = BeginCompleted(epoch, second_key);
  EXPECT_TRUE(LinkUp());
  host->Term();
  EXPECT_EQ(host->Line(), "closed ok");
  EXPECT_EQ(host->Wait().value_or(-2), 0);
  EXPECT_TRUE(fsys::exists(data_ / "managed-tun-recovery" /
                           (epoch + "-" + second_key + ".closure")));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// The per-request client's road: the shipped core program, run as the pipe's user, which cannot
// see the root host's path and knows its host by the program's name; the host program is copied
// under that name. Each reply is the one line the client prints.
TEST_P(ManagedTunnelHostTest, ThePerRequestClientBeginsReportsAndEndsATunnel) {
  Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(account) << account.error().Text();
  vantora::testing::ScopedEnv user("VANTORA_PIPE_USER_SID",
                                   platform::SidForUid(account->uid).ToString());
  // A folder the client's account can read: the token and the request parameters.
  const fsys::path shared = dir_.path() / "shared";
  fsys::create_directory(shared);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(shared.c_str(), 0755);
  const fsys::path program = shared / "vantora-core";
  fsys::copy_file(VANTORA_MANAGED_START_HOST, program);
  testing::ManagedStartHostArgs args = ServeArgs("never");
  args.serve = shared / "host.token";
  Result<testing::ManagedStartHost> started = testing::ManagedStartHost::Start(program, args);
  ASSERT_TRUE(started) << started.error().Text();
  const std::string serving = started->Line();
  ASSERT_TRUE(serving.starts_with("serving ")) << serving;
  const std::string epoch = serving.substr(8);

  auto request = [&](const std::string& method, const std::string& params) {
    fs::TestTempDir::Write(shared / "params.json", params);
    ::chmod((shared / "params.json").c_str(), 0644);
    const std::string command =
        "VANTORA_HOST_TOKEN_FILE=" + (shared / "host.token").string() +
        " VANTORA_HOST_EPOCH=" + epoch + " setpriv --reuid=" + std::to_string(account->uid) +
        " --regid=" + std::to_string(account->gid) + " --clear-groups " + VANTORA_CORE_BINARY +
        " --request " + method + " < " + (shared / "params.json").string();
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      ::pclose(pipe);
    }
    return nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  };
  const nlohmann::json begun = request(
      "begin_managed_tun", R"({"requestKey":")" + std::string(kRequestKey) +
                               R"(","profile":)" + Profile() + "}");
  ASSERT_EQ(begun.value("ok", false), true) << begun.dump();
  const std::string id = begun["diagnostic"].value("operationId", "");
  const std::string operation = R"({"operationId":")" + id + "\"}";
  ASSERT_TRUE(vantora::testing::Eventually([&] {
    return request("managed_tun_operation_status", operation)["diagnostic"]["callbackFinished"] ==
           true;
  }));
  EXPECT_TRUE(LinkUp());
  const nlohmann::json status = request("status", "");
  EXPECT_EQ(status.value("state", ""), "tun_state_unknown") << status.dump();
  EXPECT_EQ(status.value("sessionId", ""), id) << status.dump();
  const nlohmann::json healthy = request("managed_tun_health", operation);
  EXPECT_EQ(healthy.value("ok", false), true) << healthy.dump();
  const nlohmann::json stopped = request("stop_managed_tun_operation", operation);
  EXPECT_EQ(stopped["diagnostic"].value("state", ""), "closed") << stopped.dump();
  EXPECT_FALSE(LinkUp());
  started->Term();
  EXPECT_EQ(started->Line(), "closed ok");
  EXPECT_EQ(started->Wait().value_or(-2), 0);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Serving, ManagedTunnelHostTest,
                         ::testing::Values(KillRow{Tables::kKernel, "serving"}), Name);

// A host with a tunnel up ended at a point: "running" (killed while serving), a point of its
// strict close (killed there), or "stop_budget" (its close held in the tunnel's shutdown until
// the stop budget ran out); then recovered by the next host's start, or by the offline recovery
// first ("_guard").
class ManagedTunnelHostKillTest : public ManagedTunnelHostTest {
 protected:
  std::string Point() const { return PointOf(GetParam()); }
  bool OfflineRecoveryFirst() const { return OfflineRecovers(GetParam()); }
};

std::vector<KillRow> HostKillRows() {
  static const std::vector<std::string> points = [] {
    std::vector<std::string> all;
    for (std::string_view point : {"running", "stop_budget", "shutdown", "close_routes",
                                   "close_engine", "close_adapter", "close_intent",
                                   "record_closure"}) {
      all.emplace_back(point);
      all.push_back(std::string(point) + std::string(kOfflineSuffix));
    }
    return all;
  }();
  std::vector<KillRow> rows;
  for (const std::string& point : points) rows.push_back({Tables::kKernel, point});
  return rows;
}

TEST_P(ManagedTunnelHostKillTest, TheNextStartGivesTheNetworkBackAndProvesTheOperationClosed) {
  const std::string point = Point();
  std::string epoch;
  std::string id;
  {
    std::optional<testing::ManagedStartHost> host;
    const bool budget = point == "stop_budget";
    epoch = Serve(host, budget ? "shutdown" : point, budget ? 300 : 0);
    ASSERT_FALSE(epoch.empty());
    id = BeginCompleted(epoch, kRequestKey);
    ASSERT_TRUE(LinkUp());
    if (budget) {
      // The tunnel's shutdown never returns, so the close cannot be proven within the budget,
      // whether the budget ran out before the shutdown was reached or while it held: the host
      // says so and ends with 1.
      host->Term();
      std::string line = host->Line();
      if (line == std::string(testing::kHostPaused) + " shutdown") line = host->Line();
      EXPECT_EQ(line, "closed strict_host_shutdown_unconfirmed");
      EXPECT_EQ(host->Wait().value_or(-2), 1);
    } else if (point != "running") {
      host->Term();
      ASSERT_EQ(host->Line(), std::string(testing::kHostPaused) + " " + point);
    }
    if (!budget) {
      ASSERT_TRUE(host->Kill());
    }
  }
  AwaitEngineGone();
  ASSERT_TRUE(vantora::testing::Eventually([&] { return !LinkUp(); }))
      << ns_->Ip("-o link show");
  if (OfflineRecoveryFirst()) {
    Status recovered = Recover();
    ASSERT_TRUE(recovered) << recovered.error().Text();
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }

  std::optional<testing::ManagedStartHost> next;
  const std::string later = Serve(next, "never", 0, /*leases_lapsed=*/true);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  const nlohmann::json proof = client_.Proof(epoch, kRequestKey, later);
  EXPECT_EQ(proof["outcome"], "closed");
  EXPECT_EQ(proof["operationId"], id);
  // The network is the next run's again.
  const std::string again = BeginCompleted(later, "000000000000000000000000000000b1");
  EXPECT_TRUE(LinkUp());
  next->Term();
  EXPECT_EQ(next->Line(), "closed ok");
  EXPECT_EQ(next->Wait().value_or(-2), 0);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Points, ManagedTunnelHostKillTest, ::testing::ValuesIn(HostKillRows()),
                         Name);

// The start with the owned DNS relay on a name space's kernel tables. The relay's upstream lives
// in the name space: dnsdist on the bootstrap address (on its loopback) serving DNS-over-HTTPS
// for dnsmasq's zone, reached through the engine double's DNS ingress.
class ManagedDNSStartTest : public ManagedStartKillTest {
 protected:
  void SetUp() override {
    ManagedStartKillTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ns_->Ip(std::string("addr add ") + vantora::testing::dns::kBootstrap + "/32 dev lo");
    Result<std::unique_ptr<vantora::testing::dns::DnsPeers>> peers =
        vantora::testing::dns::DnsPeers::Start();
    ASSERT_TRUE(peers) << peers.error().Text();
    peers_ = std::move(*peers);
    // A DNS client policy the takeover can hold under: no parallel resolution, no multicast
    // names, no name resolution policy rules.
    const nlohmann::json dword1 = {{"type", "REG_DWORD"}, {"data", 1u}};
    const nlohmann::json dword0 = {{"type", "REG_DWORD"}, {"data", 0u}};
    const Status seeded = platform::SeedRegistry(
        {{"HKLM\\" + std::string(networkhost::dns::kDNSPolicyRegistryPath),
          {{"DisableSmartNameResolution", dword1}, {"EnableMulticast", dword0}}}});
    ASSERT_TRUE(seeded) << seeded.error().Text();
    fs::TestTempDir::Write(dir_.path() / "doh-ca.pem", peers_->Ca().CertificatePem());
    fs::TestTempDir::Write(dir_.path() / "dns.json",
                           nlohmann::json{{"url", peers_->DoHURL()},
                                          {"bootstrap", vantora::testing::dns::kBootstrap},
                                          {"ca", (dir_.path() / "doh-ca.pem").string()},
                                          {"name", "probe.test"},
                                          {"answers", {"192.0.2.1", "192.0.2.2"}}}
                               .dump());
  }
  void TearDown() override {
    peers_.reset();
    ManagedStartKillTest::TearDown();
  }

  testing::ManagedStartHostArgs DNSArgs(std::string_view pause) const {
    testing::ManagedStartHostArgs args = Args(pause);
    args.dns = dir_.path() / "dns.json";
    return args;
  }

  // The managed link while one is there.
  std::string TunnelLink() const {
    std::istringstream links(ns_->Ip("-o link show"));
    for (std::string line; std::getline(links, line);) {
      const size_t at = line.find(": VNL");
      if (at != std::string::npos)
        return line.substr(at + 2, line.find_first_of(":@", at + 2) - at - 2);
    }
    return "";
  }

  // The registry key (under HKLM) of the TCP/IP parameters of the adapter of `link`, per family.
  static std::string InterfaceKey(const std::string& link, std::string_view family) {
    return networkhost::dns::dnsInterfaceKeyPath({vuru::vuruAdapterGuid(link),
                                                  0,
                                                  std::string(family),
                                                  std::string(networkhost::dns::kOriginAutomatic),
                                                  {}});
  }

  // The IPv4 name servers the adapter of `link` is configured with, as the registry holds them;
  // "<absent>" without its key or value.
  static std::string NameServerOf(const std::string& link) {
    Result<platform::RegKey> key = platform::OpenKey(
        platform::Hive::kLocalMachine, InterfaceKey(link, networkhost::dns::kFamilyIPv4));
    if (!key) return "<absent>";
    Result<platform::RegValue> value = platform::QueryValue(*key, "NameServer");
    IgnoreError(platform::CloseKey(*key));
    if (!value) return "<absent>";
    return value->AsString().value_or("<not text>");
  }

  // The DNS journals in the data folder.
  std::vector<std::string> DNSJournals() const {
    std::vector<std::string> left;
    for (std::string_view name :
         {networkhost::dns::kIPv4JournalName, networkhost::dns::kIPv6JournalName}) {
      if (fsys::exists(data_ / name)) left.emplace_back(name);
    }
    return left;
  }

  // What a stub resolver asking the relay hears for the probe name, one address a line, sorted.
  static std::vector<std::string> AskRelay() {
    const platform::machine_test::ProgramResult dig = vantora::testing::dns::Run(
        {"dig", "@127.0.0.1", "+tries=1", "+timeout=20", "+short", "probe.test", "A"});
    std::vector<std::string> answers;
    std::istringstream lines(dig.out);
    for (std::string line; std::getline(lines, line);) {
      // Lines of ";;" are dig's own remarks.
      if (!line.empty() && !line.starts_with(";")) answers.push_back(line);
    }
    std::sort(answers.begin(), answers.end());
    if (dig.exit_code != 0) answers.push_back("<dig " + std::to_string(dig.exit_code) + ">");
    return answers;
  }

  // What the system's resolver (glibc's getaddrinfo, as the platform's name lookup asks it)
  // answers for the probe name in the name space when it asks `servers`, the name servers the
  // tunnel is configured with, as the system's DNS client does: addresses sorted, each once.
  std::vector<std::string> AskSystemResolver(const std::string& servers) const {
    const fsys::path conf = dir_.path() / "resolv.conf";
    fs::TestTempDir::Write(conf, "nameserver " + servers + "\noptions timeout:20 attempts:1\n");
    // "ip netns exec" runs it in a mount name space of its own, where the file is bound over the
    // system's resolver configuration for this one program.
    const platform::machine_test::ProgramResult getent = platform::machine_test::RunProgram(
        "/usr/sbin/ip", {"ip", "netns", "exec", ns_->name(), "sh", "-c",
                         "mount --bind \"$0\" /etc/resolv.conf && exec getent ahostsv4 probe.test",
                         conf.string()});
    std::set<std::string> addresses;
    std::istringstream lines(getent.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) addresses.insert(line.substr(0, line.find_first_of(" \t")));
    }
    std::vector<std::string> answers(addresses.begin(), addresses.end());
    if (getent.exit_code != 0) {
      answers.push_back("<getent " + std::to_string(getent.exit_code) + "> " + getent.err);
    }
    return answers;
  }

  // Waits until the killed start's engine and its link are gone, as the platform takes them.
  void AwaitKilledSessionGone() const {
    AwaitEngineGone();
    ASSERT_TRUE(vantora::testing::Eventually([&] { return TunnelLink().empty(); }))
        << ns_->Ip("-o link show");
  }

  std::unique_ptr<vantora::testing::dns::DnsPeers> peers_;
};

TEST_P(ManagedDNSStartTest, TheRelayIsTheTunnelsDNSUntilCloseGivesItBackBeforeTheAdapterIntent) {
  testing::ManagedStartHostArgs args = DNSArgs("close_intent");
  args.await_term = true;
  std::string link;
  {
    Result<testing::ManagedStartHost> host =
        testing::ManagedStartHost::Start(VANTORA_MANAGED_START_HOST, args);
    ASSERT_TRUE(host) << host.error().Text();
    ASSERT_EQ(host->Line(), "running");
    link = TunnelLink();
    ASSERT_FALSE(link.empty()) << ns_->Ip("-o link show");
    EXPECT_EQ(NameServerOf(link), "127.0.0.1");
    EXPECT_EQ(DNSJournals(),
              std::vector<std::string>{std::string(networkhost::dns::kIPv4JournalName)});
    // Through the relay, its DNS-over-HTTPS client and the engine's DNS ingress to the zone:
    // asked directly, and by the system's resolver through the tunnel's name server.
    EXPECT_EQ(AskRelay(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(AskSystemResolver(NameServerOf(link)),
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));

    // Held right before the adapter intent is cleared: the name server is given back, the DNS
    // journal is gone and the relay no longer answers, while the intent is still there.
    host->Term();
    ASSERT_EQ(host->Line(), std::string(testing::kHostPaused) + " close_intent");
    EXPECT_EQ(NameServerOf(link), "");
    EXPECT_EQ(DNSJournals(), std::vector<std::string>{});
    EXPECT_TRUE(fsys::exists(recovery::AdapterIntentPath(data_ / recovery::kRecoveryJournalName)));
    EXPECT_EQ(AskRelay(), std::vector<std::string>{"<dig 9>"});
    ASSERT_TRUE(host->Kill());
  }
  AwaitKilledSessionGone();
  Status recovered = Recover();
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(NameServerOf(link), "");
}

INSTANTIATE_TEST_SUITE_P(Kernel, ManagedDNSStartTest,
                         ::testing::Values(KillRow{Tables::kKernel, "dns"}), Name);

// Every stage the start with the owned relay enters (no egress filter here), the running
// session and every step of its close, with the DNS restore and the relay's stop first; from the
// engine's load on each also recovered by vantora-guard ("_guard").
std::vector<KillRow> DNSKillRows() {
  static const std::vector<std::string> points = [] {
    std::vector<std::string> all;
    bool engine = false;
    auto add = [&](std::string_view point) {
      all.emplace_back(point);
      if (engine) all.push_back(std::string(point) + std::string(kOfflineSuffix));
    };
    for (std::string_view stage : managedStartupStages) {
      if (stage == kStageStartupFilter || stage == kStageFilterPromote ||
          stage == kStageDNSPrepare || stage == kStageDNSBind) {
        continue;
      }
      engine = engine || stage == kStageLoadEngine;
      add(stage);
    }
    add(testing::kHostReady);
    for (std::string_view step : {"close_dns", "close_resolver", "close_routes", "close_engine",
                                  "close_adapter", "close_intent"}) {
      add(step);
    }
    return all;
  }();
  std::vector<KillRow> rows;
  for (const std::string& point : points) rows.push_back({Tables::kKernel, point});
  return rows;
}

class ManagedDNSKillTest : public ManagedDNSStartTest {
 protected:
  // Whether the tunnel's DNS is the relay's at this point: from its apply until its restore.
  static bool DNSHeldAt(std::string_view point) {
    for (std::string_view held : {kStageDNSRecoveryCheck, kStageSystemHealth, kStageDNSContext,
                                  testing::kHostReady, std::string_view("close_dns")}) {
      if (point == held) return true;
    }
    return false;
  }

  // The owned-network recovery as the next host runs it, or vantora-guard run in the name space;
  // the error text or the guard's report when it did not give everything back.
  std::optional<std::string> RecoverNetwork() const {
    if (!OfflineRecovers(GetParam())) {
      Status recovered = Recover();
      if (recovered) return std::nullopt;
      return recovered.error().Text();
    }
    // The tool keeps the system's clock: it meets the name space as the in-process recovery does,
    // once the killed run's leases have lapsed.
    const Status lapsed = vantora::testing::LapseLeasedRoutes(kLeasesLapsed);
    if (!lapsed) return lapsed.error().Text();
    vantora::testing::ScopedEnv program_data("ProgramData", data_.parent_path().string());
    const platform::machine_test::ProgramResult released = platform::machine_test::RunProgram(
        "/usr/sbin/ip", {"ip", "netns", "exec", ns_->name(), "unshare", "--pid", "--fork",
                         "--mount-proc", VANTORA_GUARD_BINARY, "-mode=release", "-recover-network",
                         "-confirmation=" + std::string(crashguard::kReleaseConfirmation)});
    if (released.exit_code == 0 && !fsys::exists(data_ / crashguard::kCrashGuardJournalName)) {
      return std::nullopt;
    }
    return "exit " + std::to_string(released.exit_code) + " " + released.out + released.err;
  }

  // The DNS journals' bytes.
  std::map<std::string, std::string> DNSJournalBytes() const {
    std::map<std::string, std::string> bytes;
    for (const std::string& name : DNSJournals()) {
      bytes[name] = fs::TestTempDir::Read(data_ / name);
    }
    return bytes;
  }
};

TEST_P(ManagedDNSKillTest, TheRecoveryGivesTheDNSBackExactlyAndTheNextStartRuns) {
  const std::string point = PointOf(GetParam());
  if (OfflineRecovers(GetParam())) {
    // The offline tool releases a crash guard; the host installed one before its start.
    auto journal = crashguard::CrashGuardJournal::Open(data_ / crashguard::kCrashGuardJournalName);
    ASSERT_TRUE(journal);
    ASSERT_TRUE((*journal)->WriteIntent(crashguard::testing::GoodRecord()));
    ASSERT_TRUE(crashguard::NewNativeCrashGuardBackend()->InstallAtomic(
        Context::Background(), crashguard::testing::GoodRecord()));
  }
  std::string link;
  {
    Result<testing::ManagedStartHost> host =
        testing::ManagedStartHost::Start(VANTORA_MANAGED_START_HOST, DNSArgs(point));
    ASSERT_TRUE(host) << host.error().Text();
    ASSERT_EQ(host->Line(), std::string(testing::kHostPaused) + " " + point);
    link = TunnelLink();
    ASSERT_TRUE(host->Kill());
  }
  AwaitKilledSessionGone();

  if (DNSHeldAt(point)) {
    ASSERT_FALSE(link.empty());
    // The vanished adapter's parameters still name the relay: recovery cannot tell that setting
    // from one the adapter may come back to, so it gives nothing back and keeps every journal
    // (the guard keeps itself too), the setting as the kill left it.
    EXPECT_EQ(NameServerOf(link), "127.0.0.1");
    const std::map<std::string, std::string> journals = DNSJournalBytes();
    ASSERT_EQ(journals.size(), 1u);
    const std::optional<std::string> blocked = RecoverNetwork();
    ASSERT_TRUE(blocked);
    EXPECT_NE(blocked->find(OfflineRecovers(GetParam()) ? "owned_network_recovery_unconfirmed"
                                                        : "recovery_pending"),
              std::string::npos)
        << *blocked;
    EXPECT_EQ(DNSJournalBytes(), journals);
    EXPECT_EQ(NameServerOf(link), "127.0.0.1");
    // Once the adapter's parameters are gone with it, as a platform that removes them with the
    // adapter leaves them (or an administrator), the DNS it had before, automatic, is what is
    // left, and the recovery runs to its end.
    for (std::string_view family :
         {networkhost::dns::kFamilyIPv4, networkhost::dns::kFamilyIPv6}) {
      ASSERT_TRUE(platform::ApplyRegistryPatch(
          nlohmann::json{{"delete_key", "HKLM\\" + InterfaceKey(link, family)}}.dump()));
    }
  }
  const std::optional<std::string> failed = RecoverNetwork();
  ASSERT_FALSE(failed) << *failed;
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(DNSJournals(), std::vector<std::string>{});
  // The adapter is gone; its parameters hold what they held before the takeover (no servers of
  // its own), or were never made (a kill before the engine wrote them) or went with it.
  if (!link.empty()) {
    const std::string left = NameServerOf(link);
    EXPECT_TRUE(left.empty() || left == "<absent>") << left;
  }

  Result<testing::ManagedStartHost> next =
      testing::ManagedStartHost::Start(VANTORA_MANAGED_START_HOST, DNSArgs("never"));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Line(), "missed never");
  ASSERT_TRUE(next->Kill());
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(DNSJournals(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Points, ManagedDNSKillTest, ::testing::ValuesIn(DNSKillRows()), Name);

}  // namespace
}  // namespace vantora::managedtun
