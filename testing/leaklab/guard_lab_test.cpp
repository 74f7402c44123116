// The crash protection proven with real packets: the strict guard with no session stops every
// process in "machine" but loopback until the real vantora-guard releases it; a foreign hard
// permit outranking the guard is reported before the overlay's commit and the lab shows what it
// lets out; the permit overlay opens the server endpoint to the engine's process alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/filter/priority.h"
#include "client/runtime/networkhost/protection/crash_protection.h"
#include "client/runtime/networkhost/protection/overlay.h"
#include "client/runtime/platform/identity/service_sid.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/leaklab/lab.h"
#include "testing/leaklab/test_support.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::testing::leaklab {
namespace {

namespace protection = networkhost::protection;
using platform::machine_test::ProgramResult;

constexpr uint32_t kUserUid = 4242;
// The accounts the engine's service and the DHCP client run as in the lab.
constexpr uint32_t kEngineUid = 4343;
constexpr uint32_t kDhcpUid = 4444;

// The descriptor a lab process's user stands for: the two service accounts by their service
// SIDs, everybody else by the user SID of the uid.
std::string UserOf(uint32_t uid) {
  if (uid == kEngineUid) {
    return SddlFor(platform::ServiceSid(protection::kEngineServiceName).value());
  }
  if (uid == kDhcpUid) return SddlFor(platform::ServiceSid(protection::kDhcpServiceName).value());
  return SddlForUid(uid);
}

class GuardLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    root_ = std::make_unique<platform::machine_test::TempMachineRoot>();
    networkhost::crashguard::testing::MakeDataFolder(temp_.path() / "ProgramData");
    env_ = std::make_unique<ScopedEnv>("ProgramData", (temp_.path() / "ProgramData").string());
    lab_ = std::make_unique<LeakLab>();
    lab_->MapSid(platform::ServiceSid(protection::kEngineServiceName).value(), kEngineUid);
    lab_->MapSid(platform::ServiceSid(protection::kDhcpServiceName).value(), kDhcpUid);
    app_ = lab_->InstallProbe("bin/app").string();
    engine_ = lab_->InstallProbe("engines/xray").string();
    uplink_ = lab_->LuidOf(kMachineUplink).value();
    loopback_ = lab_->LuidOf("lo").value();
  }
  void TearDown() override {
    // The test's outcome is already decided; the guard goes with the machine root.
    if (protection_) IgnoreError(protection_->Close());
    lab_.reset();
    env_.reset();
    root_.reset();
  }

  void ArmStrict() {
    auto made = protection::VuruCrashProtection::New(
        ctx_, [](const Context&) -> Status { return OkStatus(); }, true);
    ASSERT_TRUE(made) << made.error().Text();
    protection_ = std::move(*made);
    protection_->report_log = [](std::string_view) {};
    ASSERT_TRUE(protection_->Arm(ctx_));
  }

  protection::PermitRequest EngineToServer() const {
    protection::PermitRequest request;
    request.binary = engine_;
    request.endpoints = {{netaddr::Address::Parse(kInternetAddress).value(), kHttpsPort, kTcp}};
    return request;
  }

  Packet From(const std::string& exe, uint32_t uid, uint8_t protocol) const {
    return ToInternet(exe, uid, UserOf(uid), protocol);
  }

  // Sends the packet for real and checks the outcome against the classifier and `reaches`.
  void Expect(const Packet& p, bool reaches) {
    SCOPED_TRACE(p.exe + " uid " + std::to_string(p.uid) + " " + ProbeArgs(p)[0] + " " + p.remote);
    auto verdict = platform::wfp_test::ClassifyWfp(AttemptOf(p, uplink_, loopback_));
    ASSERT_TRUE(verdict) << verdict.error().Text();
    EXPECT_EQ(verdict->permitted, reaches);
    const uint64_t leaked = lab_->Leaked();
    const ProbeResult run = lab_->Run(p.exe, p.uid, ProbeArgs(p));
    EXPECT_EQ(run.exit_code, reaches ? kProbeReached : kProbeRefusedLocally) << run.output;
    if (!reaches) {
      EXPECT_EQ(lab_->Leaked(), leaked);
    }
  }

  // A DHCP discover from port 68 to the broadcast address, as `uid`.
  void ExpectDhcp(uint32_t uid, bool reaches) {
    SCOPED_TRACE("dhcp as uid " + std::to_string(uid));
    platform::wfp_test::WfpConnectAttempt a;
    a.app_path = app_;
    a.user_sddl = UserOf(uid);
    a.protocol = kUdp;
    a.remote = netaddr::Address::Parse("255.255.255.255").value();
    a.remote_port = 67;
    a.local_port = 68;
    a.local_luid = uplink_;
    a.next_hop_luid = uplink_;
    auto verdict = platform::wfp_test::ClassifyWfp(a);
    ASSERT_TRUE(verdict) << verdict.error().Text();
    EXPECT_EQ(verdict->permitted, reaches);
    const uint64_t before = lab_->DhcpDatagrams();
    const ProbeResult run = lab_->Run(app_, uid, {"dhcp"});
    EXPECT_EQ(run.exit_code, reaches ? kProbeReached : kProbeRefusedLocally) << run.output;
    if (reaches) {
      EXPECT_TRUE(Eventually([&] { return lab_->DhcpDatagrams() > before; }, kServerWait));
    } else {
      EXPECT_EQ(lab_->DhcpDatagrams(), before);
    }
  }

  static constexpr std::chrono::seconds kServerWait{20};

  std::unique_ptr<platform::machine_test::TempMachineRoot> root_;
  fs::TestTempDir temp_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<LeakLab> lab_;
  std::unique_ptr<protection::VuruCrashProtection> protection_;
  Context ctx_ = Context::Background();
  std::string app_;
  std::string engine_;
  uint64_t uplink_ = 0;
  uint64_t loopback_ = 0;
};

TEST_F(GuardLabTest, GuardWithoutSessionStopsEveryProcessUntilTheToolReleasesIt) {
  ArmStrict();
  ASSERT_TRUE(lab_->Mirror());

  for (const std::string& exe : {app_, engine_}) {
    for (uint32_t uid : {0u, kUserUid, kEngineUid}) {
      for (uint8_t protocol : {kTcp, kUdp}) Expect(From(exe, uid, protocol), false);
    }
  }
  Packet loopback = From(app_, kUserUid, kUdp);
  loopback.remote = "127.0.0.1";
  Expect(loopback, true);
  // The guard alone has no DHCP permit: the broadcast stays in, whoever sends it.
  ExpectDhcp(0, false);
  ExpectDhcp(kDhcpUid, false);
  EXPECT_EQ(lab_->Leaked(), 0u);
  EXPECT_EQ(lab_->HttpsConnections(), 0u);
  EXPECT_EQ(lab_->EchoDatagrams(), 0u);

  // The host is gone (its lease with it); the guard stays until the offline tool releases it.
  ASSERT_TRUE(protection_->Close());
  protection_.reset();
  ASSERT_TRUE(lab_->Mirror());
  Expect(From(app_, kUserUid, kTcp), false);
  const ProgramResult released = platform::machine_test::RunProgram(
      "/usr/bin/unshare",
      {"unshare", "--pid", "--fork", "--mount-proc", VANTORA_GUARD_BINARY, "-mode=release",
       "-confirmation=" + std::string(networkhost::crashguard::kReleaseConfirmation)});
  ASSERT_EQ(released.exit_code, 0) << released.out << released.err;
  EXPECT_NE(released.out.find(R"("released":true)"), std::string::npos) << released.out;

  ASSERT_TRUE(lab_->Mirror());
  Expect(From(app_, kUserUid, kTcp), true);
  Expect(From(app_, 0, kUdp), true);
  EXPECT_GT(lab_->Leaked(), 0u);
  EXPECT_TRUE(Eventually([&] { return lab_->HttpsConnections() == 1; }, kServerWait));
  EXPECT_EQ(lab_->EchoDatagrams(), 1u);
}

TEST_F(GuardLabTest, ForeignHardPermitIsReportedBeforeCommitAndTheLabShowsWhatItLetsOut) {
  ArmStrict();
  ASSERT_TRUE(protection_->PermitWithCoexistence(ctx_, EngineToServer()));
  ASSERT_TRUE(lab_->Mirror());
  Expect(From(app_, kUserUid, kTcp), false);
  EXPECT_EQ(lab_->Leaked(), 0u);

  // Another product's sublayer of the guard's weight (ordered before it) with a hard permit of
  // weight 65535 and no condition.
  auto foreign = platform::WfpSession::Open({.name = "foreign product"});
  ASSERT_TRUE(foreign);
  platform::WfpSublayer sublayer;
  sublayer.key[15] = 1;
  sublayer.name = "foreign";
  sublayer.flags = platform::kWfpFlagPersistent;
  sublayer.weight = 0xFFFF;
  ASSERT_TRUE((*foreign)->AddSublayer(sublayer));
  platform::WfpFilter permit;
  permit.key[15] = 2;
  permit.name = "foreign permit";
  permit.layer = platform::kWfpLayerAleAuthConnectV4;
  permit.sublayer = sublayer.key;
  permit.weight = platform::WfpWeight::Uint64(65535);
  permit.action = platform::kWfpActionPermit;
  permit.flags = platform::kWfpFlagPersistent | platform::kWfpFlagClearActionRight;
  ASSERT_TRUE((*foreign)->AddFilter(permit));

  // Reported as the competing filter, and the overlay's next commit is refused for it.
  const platform::wfp_test::WfpDump dump = networkhost::crashguard::testing::StoreNow();
  std::optional<platform::WfpSublayer> own;
  for (const auto& s : dump.sublayers) {
    if (s.name == networkhost::crashguard::kCrashGuardObjectName) own = s;
  }
  ASSERT_TRUE(own);
  auto conflict = networkhost::filter::CheckPrioritySafety(own, dump.sublayers, dump.filters);
  ASSERT_TRUE(conflict) << conflict.error().Text();
  ASSERT_TRUE(conflict->has_value());
  EXPECT_EQ((*conflict)->sublayer, sublayer.key);
  EXPECT_NE((*conflict)->error.Text().find(networkhost::filter::WfpTextKey(permit.key)),
            std::string::npos)
      << (*conflict)->error.Text();
  Status refused = protection_->PermitWithCoexistence(ctx_, EngineToServer());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(networkhost::filter::ErrVuruPriorityConflict))
      << refused.error().Text();

  // What the foreign permit lets through, on the wire.
  ASSERT_TRUE(lab_->Mirror());
  Expect(From(app_, kUserUid, kTcp), true);
  Expect(From(app_, 0, kUdp), true);
  EXPECT_GT(lab_->Leaked(), 0u);
  EXPECT_TRUE(Eventually([&] { return lab_->HttpsConnections() == 1; }, kServerWait));
}

TEST_F(GuardLabTest, PermitOverlayOpensTheServerToTheEngineProcessAlone) {
  ArmStrict();
  ASSERT_TRUE(protection_->PermitWithCoexistence(ctx_, EngineToServer()));
  ASSERT_TRUE(lab_->Mirror());

  Expect(From(engine_, 0, kTcp), false);           // the engine's program as another account
  Expect(From(app_, kEngineUid, kTcp), false);     // the engine's account in another program
  Expect(From(engine_, kEngineUid, kUdp), false);  // the engine, but not its endpoint
  ExpectDhcp(0, false);
  EXPECT_EQ(lab_->Leaked(), 0u);
  EXPECT_EQ(lab_->HttpsConnections(), 0u);

  Expect(From(engine_, kEngineUid, kTcp), true);
  EXPECT_TRUE(Eventually([&] { return lab_->HttpsConnections() == 1; }, kServerWait));
  // The DHCP client renews its lease through the overlay.
  ExpectDhcp(kDhcpUid, true);
  EXPECT_GT(lab_->Leaked(), 0u);
}

}  // namespace
}  // namespace vantora::testing::leaklab
