// The network lab verbs of the built program, run as an engineer runs them at a console: from an
// install folder of the test's own (the program, its verb module and the engine doubles), inside
// a network namespace of the test's own on its kernel's tables, as root and as a plain account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "client/runtime/cmd/vantora-core/lab_verbs.h"
#include "client/runtime/host/network_control.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/managedtun/lab/adapter_lab.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "testing/identity/identity_test_support.h"
#include "testing/networklab/lab_fixture.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"

namespace vantora::core {
namespace {

namespace fsys = std::filesystem;
using networklab_test::LabNamespace;

const fsys::path kCoreProgram = VANTORA_CORE_BINARY;
const fsys::path kVerbModule = VANTORA_CORE_MODULE;

struct Ran {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end (the bound only ends a program that hangs), as root or, with an
// account, dropped to it by Debian's setpriv.
Ran RunProgram(const fsys::path& program, const std::vector<std::string>& args,
               std::optional<platform::testing::Account> account = std::nullopt) {
  platform::SpawnOptions options;
  std::vector<std::string> argv;
  if (account) {
    options.exe = "/usr/bin/setpriv";
    argv = {options.exe.string(), "--reuid=" + std::to_string(account->uid),
            "--regid=" + std::to_string(account->gid), "--clear-groups", program.string()};
  } else {
    options.exe = program;
    argv = {program.string()};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  options.argv = argv;
  Result<platform::BoundedRun> run =
      platform::RunBounded(Context::Background(), std::move(options), std::chrono::minutes(3));
  if (!run) return {.exit_code = -1, .out = "", .err = run.error().Text()};
  return {run->exit.exit_code, run->stdout_text, run->stderr_text};
}

class LabVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    lab_ = std::make_unique<LabNamespace>();
    // The program as installed: its module beside it and the engines folder next to both.
    fsys::create_directories(install_);
    ::chmod(install_.c_str(), 0755);
    fsys::copy_file(kCoreProgram, install_ / kCoreProgram.filename());
    fsys::copy_file(kVerbModule, install_ / kVerbModule.filename());
    fsys::copy(lab_->engines(), install_ / "engines", fsys::copy_options::recursive);
  }
  void TearDown() override {
    if (!lab_) return;
    EXPECT_TRUE(lab_->LabLinks().empty());
    EXPECT_EQ(lab_->LabRoutes(), "");
  }
  Ran Installed(const std::vector<std::string>& args) {
    return RunProgram(install_ / kCoreProgram.filename(), args);
  }
  std::unique_ptr<LabNamespace> lab_;
  fs::TestTempDir dir_;
  fsys::path install_ = dir_.path() / "install";
};

TEST_F(LabVerbsTest, TunLabConfigPrintsTheLabEngineConfigurationWithoutALineFeed) {
  const Ran run = RunProgram(kCoreProgram, {"--tun-lab-config"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            R"({"log-level":"silent","ipv6":false,"tun":{"enable":true,"device":"VNLconfigcheck",)"
            R"("stack":"system","auto-route":false,"strict-route":false,)"
            R"("auto-detect-interface":false,"inet6-address":[],"dns-hijack":[]},)"
            R"("dns":{"enable":false,"fake-ip-range":"198.18.97.1/30"},"rules":["MATCH,REJECT"]})");
}

TEST_F(LabVerbsTest, NetworkInterfacesListsTheNamespacesInterfaces) {
  const Ran run = RunProgram(kCoreProgram, {"--network-interfaces"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.out.ends_with("}\n"));
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["scope"], "interface_identity_inventory");
  std::vector<std::string> aliases;
  for (const auto& row : doc["interfaces"]) {
    aliases.push_back(row["alias"]);
    EXPECT_TRUE(std::regex_match(row["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
  }
  for (const char* link : {"lo", "uplink0", "vtun0"}) {
    EXPECT_NE(std::find(aliases.begin(), aliases.end(), link), aliases.end()) << link;
  }
  // The keys of the document the verb assembles itself are in ascending order.
  EXPECT_TRUE(run.out.starts_with(R"({"interfaces":[)"));
}

TEST_F(LabVerbsTest, TunSelfTestBringsTheAdapterUpAndDownAsRoot) {
  const Ran run = Installed({"--tun-self-test"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["created"], true);
  EXPECT_EQ(doc["addressReady"], true);
  EXPECT_EQ(doc["removed"], true);
  EXPECT_EQ(doc["observedAddresses"], nlohmann::json::array({"198.18.97.1/30"}));
  EXPECT_TRUE(lab_->EngineRan());
}

TEST_F(LabVerbsTest, WithoutAdministratorRightsTheLabsRefuseExactly) {
  Result<platform::testing::Account> plain = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  const Ran adapter = RunProgram(kCoreProgram, {"--tun-self-test"}, *plain);
  EXPECT_EQ(adapter.exit_code, 1) << adapter.err;
  EXPECT_EQ(adapter.out,
            R"({"schema":1,"scope":"isolated_tun_adapter","success":false,"created":false,)"
            R"("addressReady":false,"expectedAddress":"198.18.97.1/30","removed":false,)"
            R"("error":"network_preflight_failed"})"
            "\n");
  const Ran route = RunProgram(kCoreProgram, {"--route-self-test"}, *plain);
  EXPECT_EQ(route.exit_code, 1) << route.err;
  EXPECT_EQ(route.out,
            R"({"schema":1,"scope":"isolated_route","success":false,)"
            R"("destination":"198.18.255.254/32","added":false,"removed":false,)"
            R"("error":"administrator_required"})"
            "\n");
  // The TUN labs stop at their preflight, with their own scope, before their journal folder
  // beside the program is looked at or made: no journal checked, nothing of the adapter lab or
  // the lab route in the report.
  const fsys::path lab_folder = kCoreProgram.parent_path() / "network-lab";
  for (const auto& [verb, scope, journal] :
       {std::tuple{"--tun-route-self-test", "isolated_tun_route", "recovery.json"},
        std::tuple{"--tun-packet-self-test", "isolated_tun_packet", "packet-recovery.json"}}) {
    SCOPED_TRACE(verb);
    const Ran run = RunProgram(kCoreProgram, {verb}, *plain);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_EQ(doc.value("scope", ""), scope) << run.out;
    EXPECT_EQ(doc.value("error", ""), "network_preflight_failed") << run.out;
    EXPECT_EQ(doc.value("journalState", ""), "not_checked") << run.out;
    EXPECT_EQ(doc.value("adapterJournalState", "-"), "") << run.out;
    EXPECT_EQ(doc.value("journal", ""), (lab_folder / journal).string()) << run.out;
    EXPECT_EQ(doc["adapter"].dump(),
              R"({"addressReady":false,"created":false,"expectedAddress":"","removed":false,)"
              R"("schema":0,"scope":"","success":false})");
    EXPECT_EQ(doc["route"]["route"]["destination"], "") << run.out;
  }
}

// The verbs' journal folder beside the program is the program's account's own: one that another
// account owns and anyone may write, or a link to a folder elsewhere, is refused before any
// journal in it is read or written, and left as it was. The adapter journal check that ends
// every lab run still answers: "unknown", as the journal in such a folder is not read.
TEST_F(LabVerbsTest, ALabFolderTheAccountCannotTrustIsRefused) {
  const fsys::path folder = install_ / "network-lab";
  const fsys::path elsewhere = dir_.path() / "elsewhere";
  struct Row {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Row> rows = {
      {"another account's, open to all",
       [&] {
         fsys::create_directory(folder);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         ::chmod(folder.c_str(), 0777);
       }},
      {"a link to a folder elsewhere",
       [&] {
         fsys::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fsys::create_directory_symlink(elsewhere, folder);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fsys::remove_all(folder);
    fsys::remove_all(elsewhere);
    row.plant();
    for (const auto& [verb, scope] : {std::pair{"--tun-route-self-test", "isolated_tun_route"},
                                      std::pair{"--tun-packet-self-test", "isolated_tun_packet"}}) {
      const Ran run = Installed({verb});
      EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
      const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
      EXPECT_EQ(doc.value("scope", ""), scope) << run.out;
      EXPECT_EQ(doc.value("error", ""), "journal_path_invalid") << run.out;
      EXPECT_EQ(doc.value("journalState", ""), "unknown") << run.out;
      EXPECT_EQ(doc.value("adapterJournalState", "-"), "unknown") << run.out;
      EXPECT_EQ(doc.value("success", true), false) << run.out;
    }
    EXPECT_FALSE(lab_->EngineRan());
    const fsys::path real = fsys::is_symlink(folder) ? elsewhere : folder;
    EXPECT_TRUE(fsys::is_empty(real));
  }
  struct stat planted {};
  ASSERT_EQ(::lstat(folder.c_str(), &planted), 0);
  EXPECT_TRUE(S_ISLNK(planted.st_mode));
  fsys::remove(folder);
  fsys::remove_all(elsewhere);
}

// A lab folder that cannot be made (the program's folder is read-only) leaves nothing a journal
// could be in: the adapter journal check says "clear", the route journal was never opened.
TEST_F(LabVerbsTest, ALabFolderThatCannotBeMadeLeavesTheAdapterJournalClear) {
  for (const auto& [verb, scope] : {std::pair{"--tun-route-self-test", "isolated_tun_route"},
                                    std::pair{"--tun-packet-self-test", "isolated_tun_packet"}}) {
    SCOPED_TRACE(verb);
    // The program's folder bound read-only over itself in a mount namespace of the run's own.
    const Ran run = RunProgram(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "/bin/sh", "-c",
         R"(mount -o bind,ro "$1" "$1" && exec "$2" "$3")", "sh", install_.string(),
         (install_ / kCoreProgram.filename()).string(), verb});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_EQ(doc.value("scope", ""), scope) << run.out << run.err;
    EXPECT_EQ(doc.value("error", ""), "journal_path_invalid") << run.out;
    EXPECT_EQ(doc.value("journalState", ""), "unknown") << run.out;
    EXPECT_EQ(doc.value("adapterJournalState", "-"), "clear") << run.out;
    EXPECT_EQ(doc.value("success", true), false) << run.out;
  }
  EXPECT_FALSE(fsys::exists(install_ / "network-lab"));
  EXPECT_FALSE(lab_->EngineRan());
}

TEST_F(LabVerbsTest, RouteSelfTestBindsTheRouteToLoopbackAndRemovesIt) {
  const Ran run = RunProgram(kCoreProgram, {"--route-self-test"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, R"({"schema":1,"scope":"isolated_route","success":true,"interfaceIndex":)" +
                         std::to_string(lab_->ns().Index("lo")) +
                         R"(,"destination":"198.18.255.254/32","added":true,"removed":true})"
                         "\n");
}

TEST_F(LabVerbsTest, TunRouteSelfTestUsesTheJournalBesideTheProgram) {
  const Ran run = Installed({"--tun-route-self-test"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["checkpointVerified"], true);
  EXPECT_EQ(doc["cleanup"]["phase"], "closed");
  EXPECT_EQ(doc["journalState"], "clear");
  EXPECT_EQ(doc["adapterJournalState"], "clear");
  EXPECT_EQ(doc["journal"], (install_ / "network-lab" / "recovery.json").string());
  EXPECT_TRUE(fsys::is_directory(install_ / "network-lab"));
}

TEST_F(LabVerbsTest, TunPacketSelfTestSeesTheDatagramRejected) {
  const Ran run = Installed({"--tun-packet-self-test"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["scope"], "isolated_tun_packet");
  EXPECT_EQ(doc["packetObserved"], true);
  EXPECT_EQ(doc["journal"], (install_ / "network-lab" / "packet-recovery.json").string());
}

// The service host's lab methods: a lab runs in the background under the lifecycle lock, its
// report becomes the lab status, and the host's own route journal is the one it uses.
TEST_F(LabVerbsTest, TheHostsLabMethodsRunTheLabsOnTheHostsJournal) {
  host::NetworkControlFunctions functions;
  AddNetworkLabs(functions, lab_->engines(), lab_->journal());
  host::NetworkControl control(std::move(functions));
  // Replies are read as mutable documents: a member a failed lab left out reads as null and
  // fails its expectation instead of ending the program.
  auto call = [&](std::string_view method) {
    Result<std::string> reply = control.Call(Context::Background(), method);
    EXPECT_TRUE(reply.has_value()) << method;
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  };
  nlohmann::json started = call("network_lab_start");
  EXPECT_EQ(started["state"], "running");
  ASSERT_TRUE(vantora::testing::Eventually(
      [&] { return call("network_lab_status")["state"] != "running"; }));
  nlohmann::json status = call("network_lab_status");
  EXPECT_EQ(status["state"], "completed") << status.dump();
  EXPECT_EQ(status["id"], started["id"]);
  EXPECT_EQ(status["report"]["success"], true);
  EXPECT_EQ(status["report"]["journal"], lab_->journal().string());
  EXPECT_EQ(status["report"]["journalState"], "clear");
  EXPECT_EQ(call("network_packet_lab_start")["state"], "running");
  ASSERT_TRUE(vantora::testing::Eventually(
      [&] { return call("network_lab_status")["state"] != "running"; }));
  EXPECT_EQ(call("network_lab_status")["report"]["packetObserved"], true);
  for (const auto& [method, verified] :
       {std::pair{"network_roundtrip_lab_start", "roundTripVerified"},
        std::pair{"network_udp_lab_start", "udpRoundTripVerified"},
        std::pair{"network_dns_lab_start", "dnsTransportVerified"},
        std::pair{"network_dns_hijack_lab_start", "dnsHijackVerified"}}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(method)["state"], "running");
    ASSERT_TRUE(vantora::testing::Eventually(
        [&] { return call("network_lab_status")["state"] != "running"; }));
    nlohmann::json done = call("network_lab_status");
    EXPECT_EQ(done["state"], "completed") << done.dump();
    EXPECT_EQ(done["report"][verified], true);
  }

  // The held lab keeps its route up until the host closes: the close cancels the lab wherever it
  // is (the route is seen once, so most often in its hold), and the lab still takes its route
  // and adapter away and clears both journals before the close returns.
  EXPECT_EQ(call("network_lab_hold_start")["state"], "running");
  ASSERT_TRUE(vantora::testing::Eventually(
      [&] { return lab_->LabRoutes().find("dev VNL") != std::string::npos; }));
  control.Close();
  nlohmann::json held = call("network_lab_status");
  EXPECT_EQ(held["state"], "failed") << held.dump();
  EXPECT_FALSE(held["report"]["error"].get<std::string>().empty()) << held.dump();
  EXPECT_EQ(held["report"]["journalState"], "clear") << held.dump();
  EXPECT_EQ(held["report"]["adapterJournalState"], "clear") << held.dump();
}

}  // namespace
}  // namespace vantora::core
