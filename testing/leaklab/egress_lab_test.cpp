// The managed egress filter proven with real packets in the leak lab: with the filter installed
// and mirrored, the engine program alone reaches its server outside the tunnel (and nothing else
// there), every other program's traffic leaves only by the tunnel link, DNS leaves by no link at
// all, and once the filter is closed its journal is gone and the way out is open again.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/egress/managed_filter.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/leaklab/lab.h"
#include "testing/leaklab/test_support.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"

namespace vantora::testing::leaklab {
namespace {

namespace egress = networkhost::egress;

// Routed through the tunnel link, answered by nobody.
constexpr char kTunnelTarget[] = "198.51.100.1";

class EgressLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    root_ = std::make_unique<platform::machine_test::TempMachineRoot>();
    lab_ = std::make_unique<LeakLab>();
    app_ = lab_->InstallProbe("bin/app").string();
    engine_ = lab_->InstallProbe("engines/sing-box").string();
    // The session's tunnel: a tun link of "machine" (no engine reads it, so what it carries is
    // dropped behind it) that carries the target's network.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ip", "-n", lab_->machine(), "tuntap", "add", "dev",
                                   kTunnelLink, "mode", "tun"},
          {"ip", "-n", lab_->machine(), "address", "add", "198.18.97.1/30", "dev", kTunnelLink},
          {"ip", "-n", lab_->machine(), "link", "set", kTunnelLink, "up"},
          {"ip", "-n", lab_->machine(), "route", "add", "198.51.100.0/24", "dev", kTunnelLink}}) {
      const platform::machine_test::ProgramResult run =
          platform::machine_test::RunProgram("/usr/sbin/ip", args);
      ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    }
    lab_->UseTunnel(kTunnelLink, engine_, kInternetAddress, kHttpsPort);
    Result<uint64_t> luid = lab_->LuidOf(kTunnelLink);
    ASSERT_TRUE(luid);
    // The interface table is "machine"'s: the filter reads it from there.
    Result<std::vector<platform::InterfaceRow>> rows = Error("not read");
    RunInNamespace(lab_->machine(), [&] { rows = platform::Interfaces(ctx_); });
    ASSERT_TRUE(rows) << rows.error().Text();
    for (const platform::InterfaceRow& row : *rows) {
      if (row.luid == *luid) scope_ = {"tx-0123456789abcdef0123456789abcdef", row.guid, row.index};
    }
    ASSERT_NE(scope_.interface_index, 0);

    // The engine: its program runs on in "machine", making the attempts it is told to.
    engine_process_ = lab_->Start(engine_, {"serve"});
    ASSERT_GT(engine_process_.pid(), 0);
    // Its first answer (from the loopback echo, which the leak counter does not see) shows it
    // runs the engine's program, not the one it was started from.
    ASSERT_EQ(EngineAttempt("udp", "127.0.0.1", kEchoPort, true), kProbeReached);
  }

  void TearDown() override {
    engine_process_.Kill();
    lab_.reset();
    root_.reset();
  }

  std::shared_ptr<egress::ManagedWFPFilter> InstallFilter() {
    egress::ManagedFilterOptions options;
    options.engine_path = engine_;
    options.endpoint = *netaddr::Address::Parse(kInternetAddress);
    options.port = kHttpsPort;
    options.protocol = kTcp;
    const pid_t pid = engine_process_.pid();
    options.state = [pid] { return egress::EngineProcess{true, pid}; };
    options.journal_path = dir_.path() / "network.filter.recovery.json";
    Result<std::shared_ptr<egress::ManagedWFPFilter>> filter =
        egress::newManagedWFPFilter(std::move(options));
    EXPECT_TRUE(filter);
    if (!filter) return nullptr;
    Status started = OkStatus();
    RunInNamespace(lab_->machine(), [&] { started = (*filter)->Start(ctx_, scope_); });
    EXPECT_TRUE(started) << started.error().Text();
    return *filter;
  }

  // One attempt made by the engine process itself. Attempts that should come back refused or
  // unanswered wait 2 s for an answer; those that should be answered wait the probe's default.
  int EngineAttempt(const std::string& verb, const std::string& address, uint16_t port,
                    bool answered = false) {
    const std::string wait = answered ? "" : " 2000";
    if (!engine_process_.Send(verb + " " + address + " " + std::to_string(port) + wait)) {
      return -1;
    }
    // Lines before the verdict describe the attempt; an empty one is the end of the output.
    for (std::string line = engine_process_.Line(); !line.empty(); line = engine_process_.Line()) {
      if (line.starts_with("result ")) return std::stoi(line.substr(7));
    }
    return -1;
  }

  int AppAttempt(const std::string& verb, const std::string& address, uint16_t port,
                 bool answered = false) {
    std::vector<std::string> args = {verb, address, std::to_string(port)};
    if (!answered) args.push_back("2000");
    return lab_->Run(app_, 0, args).exit_code;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<platform::machine_test::TempMachineRoot> root_;
  fs::TestTempDir dir_;
  std::unique_ptr<LeakLab> lab_;
  std::string app_;
  std::string engine_;
  networkhost::filter::EgressScope scope_;
  LabProcess engine_process_;
};

TEST_F(EgressLabTest, OnlyTheEngineReachesItsServerAndEverythingElseTakesTheTunnel) {
  std::shared_ptr<egress::ManagedWFPFilter> filter = InstallFilter();
  ASSERT_TRUE(filter);
  ASSERT_TRUE(lab_->Mirror());

  // Another program: not to the server, not to anything else off the tunnel, no DNS anywhere.
  EXPECT_EQ(AppAttempt("tcp", kInternetAddress, kHttpsPort), kProbeRefusedLocally);
  EXPECT_EQ(AppAttempt("udp", kInternetAddress, kEchoPort), kProbeRefusedLocally);
  EXPECT_EQ(AppAttempt("udp", kInternetAddress, 53), kProbeRefusedLocally);
  EXPECT_EQ(AppAttempt("udp", kTunnelTarget, 53), kProbeRefusedLocally);
  EXPECT_EQ(lab_->Leaked(), 0u);
  EXPECT_EQ(lab_->HttpsConnections(), 0u);

  // Through the tunnel it goes out (and nobody answers behind it).
  const uint64_t tunneled = lab_->Tunneled();
  EXPECT_EQ(AppAttempt("udp", kTunnelTarget, kEchoPort), kProbeFailed);
  EXPECT_GT(lab_->Tunneled(), tunneled);

  // The engine: its server only.
  EXPECT_EQ(EngineAttempt("udp", kInternetAddress, kEchoPort), kProbeRefusedLocally);
  EXPECT_EQ(EngineAttempt("tcp", kInternetAddress, kHttpsPort, true), kProbeReached);
  EXPECT_TRUE(Eventually([&] { return lab_->HttpsConnections() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(lab_->Leaked(), 0u);

  Status closed = Error("not closed");
  RunInNamespace(lab_->machine(), [&] { closed = filter->Close(ctx_); });
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "network.filter.recovery.json"));
  ASSERT_TRUE(lab_->Mirror());
  EXPECT_EQ(AppAttempt("tcp", kInternetAddress, kHttpsPort, true), kProbeReached);
}

}  // namespace
}  // namespace vantora::testing::leaklab
