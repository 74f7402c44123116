// A managed start killed at each of its stages, once its session runs, and at each step of the
// session's close: the host is a process of its own (vantora-managed-start-host) held at the
// point and killed with SIGKILL, its engine double dying with it. Then the owned-network recovery
// runs over the journals it left, and afterwards nothing of the killed session is left (no
// managed link or adapter, no half-default or server route, no journal; over the crash guard, the
// guard's four rules alone) and the next start and its Close succeed. On the kernel's tables of a
// network name space of the test's own, and on the emulated tables and filter store with the
// egress filter bound over the crash guard.
//
// The same program as a host serving such starts as managed tunnel operations, on a name space's
// kernel tables: begun, healthy, reported and stopped through the control server (also by the
// per-request client of the core program), its health refused once the engine is gone; stopped with a tunnel up, its strict close shutting the tunnel
// down; and stopped with its stop budget running out, or killed with a tunnel up and at each step
// of its strict close, after which the next host's start (or the offline recovery first) gives
// the network back and proves the earlier operation closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <set>
#include <vector>

#include "client/runtime/cmd/vantora-guard/network_recovery.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/host/protocol.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/test_support.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/managedtun/startup_error.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/managedtun/test_support.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/session/lease_rules.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/engines/double_adapter.h"
#include "testing/engines/engines_fixture.h"
#include "testing/managedtun/managed_host_client.h"
#include "testing/managedtun/managed_start_host.h"
#include "testing/support/ahead_clock.h"
#include "testing/support/eventually.h"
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
  std::string Point() const {
    std::string point(GetParam().point);
    if (point.ends_with("_guard")) point.resize(point.size() - 6);
    return point;
  }
  bool OfflineRecoveryFirst() const { return GetParam().point.ends_with("_guard"); }
};

std::vector<KillRow> HostKillRows() {
  static const std::vector<std::string> points = [] {
    std::vector<std::string> all;
    for (std::string_view point : {"running", "stop_budget", "shutdown", "close_routes",
                                   "close_engine", "close_adapter", "close_intent",
                                   "record_closure"}) {
      all.emplace_back(point);
      all.push_back(std::string(point) + "_guard");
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

}  // namespace
}  // namespace vantora::managedtun
