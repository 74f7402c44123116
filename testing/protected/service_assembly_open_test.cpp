// The service assembly with the deployment switch cleared: the factories run on a private machine
// (its own pipes, ProgramData and firewall), with the program's folder a private one holding
// `owner.sid`, and the managed tunnel controller a double or the product's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/runtime/host/controller.h"
#include "client/runtime/host/pipe_listener.h"
#include "client/runtime/host/profile_codec.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/profile/test_profiles.h"
#include "client/runtime/protected/lease_owner.h"
#include "client/runtime/protected/prepared_host.h"
#include "client/runtime/protected/service_assembly.h"
#include "testing/identity/identity_test_support.h"
#include "testing/protected/prepared_host_double.h"
#include "testing/protected/private_program_data.h"
#include "testing/protected/service_controller_double.h"
#include "testing/protectedtun/valid_configuration.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

namespace stdfs = std::filesystem;
namespace crashguard = networkhost::crashguard;

const std::string kOpenToken = std::string(63, 'b') + "3";

constexpr const char* kOpenConfiguration = ::vantora::testing::kValidProtectedTunConfiguration;

void PlaceFile(const stdfs::path& path, const std::string& text) {
  fs::TestTempDir::Write(path, text);
  stdfs::permissions(path, stdfs::perms(0644));
}

std::vector<std::string> ReadLines(const stdfs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class OpenServiceAssemblyTest : public ::testing::Test {
 public:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    PlaceFiles();
    InstallGuard(crashguard::testing::GoodRecord());
  }

  // The program's folder with owner.sid, and the configuration in its folder of the data folder.
  void PlaceFiles() {
    stdfs::permissions(program_dir_.path(), stdfs::perms(0755));
    PlaceFile(program_dir_.path() / "owner.sid", caller_ + "\n");
    stdfs::create_directory(Folder());
    stdfs::permissions(Folder(), stdfs::perms(0755));
    PlaceFile(Folder() / "configuration.json", kOpenConfiguration);
    controller_.refuse_relay = false;
  }

  stdfs::path Data() const { return program_data_.data(); }
  stdfs::path Folder() const { return Data() / "protected-tun"; }
  stdfs::path Log() const { return Data() / "service-startup.log"; }

  // The firewall holds `record` and the journal names it.
  void InstallGuard(const crashguard::CrashGuardRecord& record) {
    ASSERT_TRUE(crashguard::NewNativeCrashGuardBackend()->InstallAtomic(live_.ctx, record));
    auto journal = crashguard::CrashGuardJournal::Open(Data() / crashguard::kCrashGuardJournalName);
    ASSERT_TRUE(journal);
    ASSERT_TRUE((*journal)->Clear());
    ASSERT_TRUE((*journal)->WriteIntent(record));
  }

  WindowsV1ServiceAssemblyParts Parts() {
    WindowsV1ServiceAssemblyParts parts;
    parts.executable = Executable();
    parts.controller = controller_.Parts();
    parts.listener = ProductWindowsV1ServiceAssemblyParts().listener;
    return parts;
  }

  // The product's managed tunnel controller; the one it builds is kept for the test to drive.
  WindowsV1ServiceAssemblyParts ProductParts() {
    WindowsV1ServiceAssemblyParts parts = ProductWindowsV1ServiceAssemblyParts();
    parts.executable = Executable();
    parts.controller.prepare =
        [this, prepare = parts.controller.prepare](
            const Context& ctx,
            const WindowsV1ServiceControllerInputs& in) -> Result<host::Controller> {
      Result<host::Controller> made = prepare(ctx, in);
      if (made) built_ = std::get<host::ManagedTunnelMode>(made->Mode);
      return made;
    };
    return parts;
  }

  std::function<Result<stdfs::path>()> Executable() const {
    return
        [dir = program_dir_.path()]() -> Result<stdfs::path> { return dir / "vantora-core.exe"; };
  }

  ProtectedAssemblyFactories Factories() { return Factories(Parts()); }
  ProtectedAssemblyFactories Factories(WindowsV1ServiceAssemblyParts parts) {
    auto f = WindowsV1ServiceAssemblyFactories([](const Context&) { return OkStatus(); },
                                               kOpenToken, std::move(parts));
    EXPECT_TRUE(f);
    return *f;
  }

  // The seal, the owner and the baseline proof in the bootstrap's order, each of them passing,
  // then the preparation over them, whatever its outcome.
  struct Run {
    ProtectedAcquired<ProtectedAssemblySeal> seal;
    ProtectedAcquired<ProtectedBootstrapOwner> owner;
    ProtectedAssemblyPrepared prepared;
  };
  void PrepareAfterProofs(const ProtectedAssemblyFactories& f, Run& run) {
    run.seal = f.seal(live_.ctx);
    ASSERT_TRUE(run.seal.status) << run.seal.status.error().Text();
    run.owner = f.acquire_owner(live_.ctx);
    ASSERT_TRUE(run.owner.status) << run.owner.status.error().Text();
    ASSERT_TRUE(f.verify_baseline(live_.ctx, *run.owner.value));
    run.prepared = f.prepare(live_.ctx, *run.owner.value, *run.seal.value);
  }

  // Each stage the trace recorded, in order; every line must have the trace's form.
  std::vector<std::string> TracedStages() {
    static const std::regex line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d) ([a-z_]+): protected_service_failure$)");
    std::vector<std::string> stages;
    for (const std::string& l : ReadLines(Log())) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, line)) << l;
      if (m.size() > 3) stages.push_back(m[3]);
    }
    return stages;
  }

  platform::testing::ScopedMachineRoot machine_;
  testing::PrivateProgramData program_data_{stdfs::perms(0755)};
  platform::testing::ScopedTempDir program_dir_;
  const std::string caller_ = platform::SidForUid(4242).ToString();
  testing::ServiceControllerDouble controller_;
  std::optional<host::ManagedTunnelMode> built_;
  ScopedContext live_ = WithTimeout(Context::Background(), std::chrono::seconds(60));
};

TEST_F(OpenServiceAssemblyTest, AListenerFailureReturnsTheHostAndItsPublication) {
  // Another listener already serves the control pipe of this machine.
  auto occupied = host::NewPipeListener();
  ASSERT_TRUE(occupied);

  Run run;
  ASSERT_NO_FATAL_FAILURE(PrepareAfterProofs(Factories(), run));
  ProtectedAssemblyPrepared& prepared = run.prepared;
  ProtectedAcquired<ProtectedBootstrapOwner>& owner = run.owner;
  ASSERT_FALSE(prepared.status);
  EXPECT_EQ(prepared.status.error().Text(), "protected_tun_assembly_unconfirmed");
  auto* made = dynamic_cast<NativeProtectedAssemblyHost*>(prepared.host.get());
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->initialization_unconfirmed);
  EXPECT_TRUE(made->shutdown);
  EXPECT_FALSE(made->listener);
  EXPECT_FALSE(made->host);
  ASSERT_TRUE(prepared.token);
  EXPECT_EQ(TracedStages(), (std::vector<std::string>{"assembly_listener"}));

  // The controller was built over what the seal holds and the lease the owner factory took.
  EXPECT_EQ(controller_.inputs.engine_dir, program_dir_.path() / "engines");
  EXPECT_EQ(controller_.inputs.work_root, Data() / "engine-work");
  EXPECT_EQ(controller_.inputs.data_root, Data());
  EXPECT_EQ(controller_.inputs.lease, dynamic_cast<ProtectedLeaseOwner&>(*owner.value).lease());

  // Closing what exists runs the controller's shutdown and never reports success.
  EXPECT_EQ(made->Close(live_.ctx).error().Text(), "protected_tun_assembly_unconfirmed");
  EXPECT_EQ(controller_.shutdowns, 1);
  EXPECT_TRUE(prepared.token->Revoke(live_.ctx));
  EXPECT_FALSE(made->PreparedIdentity(live_.ctx, kOpenToken));
  EXPECT_TRUE(owner.value->Close());
}

TEST_F(OpenServiceAssemblyTest, TheAssembledHostIsProvenServedAndGivenBack) {
  auto deps = PrepareWindowsV1ServiceAssembly([](const Context&) { return OkStatus(); }, kOpenToken,
                                              Parts());
  ASSERT_TRUE(deps);
  const ProtectedBootstrapDependencies& d = **deps;
  ASSERT_TRUE(d.authorize(live_.ctx));
  ASSERT_TRUE(d.configuration(live_.ctx));
  ProtectedAcquired<ProtectedBootstrapOwner> owner = d.acquire_owner(live_.ctx);
  ASSERT_TRUE(owner.status);
  ASSERT_TRUE(d.verify_baseline(live_.ctx, *owner.value));
  ProtectedAcquired<ProtectedBootstrapHost> host = d.prepare(live_.ctx, *owner.value);
  ASSERT_TRUE(host.status) << host.status.error().Text();
  ASSERT_TRUE(d.publish_token(live_.ctx));
  EXPECT_EQ(fs::TestTempDir::Read(Data() / "host.token"), kOpenToken + "\n");

  auto& resources = dynamic_cast<AssembledProtectedResources&>(*host.value);
  EXPECT_TRUE(resources.AssembledWith(*owner.value));
  testing::HeldOwner stranger;
  EXPECT_FALSE(resources.AssembledWith(stranger));
  Result<std::string> epoch = resources.PreparedIdentity(live_.ctx, kOpenToken);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->size(), 32u);
  EXPECT_TRUE(resources.VerifyPublication(live_.ctx, kOpenToken, *epoch));
  EXPECT_FALSE(resources.PreparedIdentity(live_.ctx, std::string(63, 'c') + "1"));

  // The clean-up in the bootstrap's order gives everything back.
  ASSERT_TRUE(d.revoke_token(live_.ctx));
  EXPECT_FALSE(stdfs::exists(Data() / "host.token"));
  ASSERT_TRUE(host.value->Close(live_.ctx));
  EXPECT_EQ(controller_.shutdowns, 1);
  ASSERT_TRUE(d.verify_baseline(live_.ctx, *owner.value));
  ASSERT_TRUE(owner.value->Close());
  EXPECT_FALSE(stdfs::exists(Log()));
}

TEST_F(OpenServiceAssemblyTest, ABaselineRecordRewrittenBetweenProofsFails) {
  ProtectedAssemblyFactories f = Factories();
  ProtectedAcquired<ProtectedAssemblySeal> seal = f.seal(live_.ctx);
  ASSERT_TRUE(seal.status);
  ProtectedAcquired<ProtectedBootstrapOwner> owner = f.acquire_owner(live_.ctx);
  ASSERT_TRUE(owner.status);
  ASSERT_TRUE(f.verify_baseline(live_.ctx, *owner.value));
  // The firewall is complete for the new record too; the first record proven is what counts.
  ASSERT_TRUE(crashguard::NewNativeCrashGuardBackend()->RetireAtomic(
      live_.ctx, crashguard::testing::GoodRecord()));
  InstallGuard(crashguard::testing::OtherRecord());
  EXPECT_FALSE(f.verify_baseline(live_.ctx, *owner.value));
  EXPECT_EQ(TracedStages(), (std::vector<std::string>{"assembly_baseline"}));
  EXPECT_TRUE(owner.value->Close());
}

// A factory called with its context ended (the run stopped: the parent's stop, or the parent
// gone) fails, but not at its stage: nothing is traced. The same proof with a live context passes.
TEST_F(OpenServiceAssemblyTest, AFactoryStoppedByItsContextFailsWithoutATrace) {
  ProtectedAssemblyFactories f = Factories();
  Run run;
  ASSERT_NO_FATAL_FAILURE(PrepareAfterProofs(f, run));
  ASSERT_TRUE(run.prepared.status) << run.prepared.status.error().Text();
  ScopedContext stopped = WithCancel(live_.ctx);
  stopped.cancel.Cancel();
  struct Case {
    const char* factory;
    std::function<Status()> call;
  };
  ProtectedAssemblyFactories fresh = Factories();
  for (const Case& c : std::vector<Case>{
           {"seal", [&] { return fresh.seal(stopped.ctx).status; }},
           {"owner", [&] { return fresh.acquire_owner(stopped.ctx).status; }},
           {"baseline", [&] { return f.verify_baseline(stopped.ctx, *run.owner.value); }},
           {"prepare",
            [&] { return f.prepare(stopped.ctx, *run.owner.value, *run.seal.value).status; }},
       }) {
    Status s = c.call();
    ASSERT_FALSE(s) << c.factory;
    EXPECT_FALSE(stdfs::exists(Log())) << c.factory << "\n" << fs::TestTempDir::Read(Log());
  }
  EXPECT_TRUE(f.verify_baseline(live_.ctx, *run.owner.value));

  auto* made = dynamic_cast<NativeProtectedAssemblyHost*>(run.prepared.host.get());
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->Close(live_.ctx));
  EXPECT_TRUE(run.prepared.token->Revoke(live_.ctx));
  EXPECT_TRUE(run.owner.value->Close());
}

TEST_F(OpenServiceAssemblyTest, ASealIsRefusedAndTracedForEachUntrustedPart) {
  struct Case {
    const char* what;
    std::function<void(OpenServiceAssemblyTest&)> spoil;
  };
  for (const Case& c : std::vector<Case>{
           {"no owner.sid", [](auto& t) { stdfs::remove(t.program_dir_.path() / "owner.sid"); }},
           {"a group in owner.sid",
            [](auto& t) { PlaceFile(t.program_dir_.path() / "owner.sid", "S-1-5-32-545"); }},
           {"a folder others may write",
            [](auto& t) { stdfs::permissions(t.Folder(), stdfs::perms(0777)); }},
           {"an invalid configuration",
            [](auto& t) { PlaceFile(t.Folder() / "configuration.json", "{}"); }},
           {"a configuration the relay refuses",
            [](auto& t) { t.controller_.refuse_relay = true; }},
       }) {
    PlaceFiles();
    stdfs::remove(Log());
    c.spoil(*this);
    ProtectedAcquired<ProtectedAssemblySeal> seal = Factories().seal(live_.ctx);
    EXPECT_FALSE(seal.value) << c.what;
    EXPECT_EQ(seal.status.error().Text(), "protected_tun_assembly_unconfirmed") << c.what;
    EXPECT_EQ(TracedStages(), (std::vector<std::string>{"assembly_seal"})) << c.what;
  }
}

// The product's controller as the assembly builds it: over the sealed configuration, the lease
// the owner factory took, the assembly's admission and the service failure trace.
TEST_F(OpenServiceAssemblyTest, TheProductControllerServesOnlyTheSealedProfile) {
  const stdfs::path recovery = Data() / "managed-tun-recovery";
  stdfs::create_directory(recovery);
  stdfs::permissions(recovery, stdfs::perms(0755));
  // The factories are dropped once the host is prepared: the controller's admission, used on
  // every call below, must hold what it needs by itself.
  Run run;
  ASSERT_NO_FATAL_FAILURE(PrepareAfterProofs(Factories(ProductParts()), run));
  ProtectedAssemblyPrepared& prepared = run.prepared;
  ASSERT_TRUE(prepared.status) << prepared.status.error().Text();
  ASSERT_TRUE(built_);
  host::ManagedTunnelController& tunnel = built_->ManagedTunnel;
  ASSERT_TRUE(tunnel.Recovery);
  EXPECT_TRUE(tunnel.Recovery->StrictShutdown);
  EXPECT_EQ(*built_->Guard(live_.ctx), "");

  // The session start is the sealed configuration's profile only: a host name in place of its
  // address is refused by the configuration's rule before the network's own start (which would
  // refuse a name under the crash guard too), and the refusal is traced in the start-up log.
  const std::string session = "0123456789abcdef0123456789abcdef";
  nlohmann::ordered_json named = profile::testing::SingBox();
  named["server"] = {{"host", "vpn.example.net"}, {"port", 443}};
  named["healthUrl"] = "https://health.example.net/generate_204";
  named["tun"] = {{"enabled", true}};
  Result<host::Profile> profile = host::HostProfileCodec().Parse(named.dump());
  ASSERT_TRUE(profile) << profile.error().Text();
  Status connected = tunnel.Connect(live_.ctx, *profile, session);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Text(), "protected_tun_configuration_unconfirmed");
  EXPECT_EQ(TracedStages(), (std::vector<std::string>{"connect_unclassified"}));
  ASSERT_TRUE(tunnel.Reconcile(live_.ctx, session));
  EXPECT_EQ(*built_->Guard(live_.ctx), "");

  // The health check asks the manager only for a lower-case session id.
  struct Case {
    const char* id;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"0123456789ABCDEF0123456789ABCDEF", "managed_tun_health_unconfirmed"},
           {"0123456789abcdef0123456789abcde", "managed_tun_health_unconfirmed"},
           // The manager's own answer: it knows no such session.
           {"0123456789abcdef0123456789abcdef", "owned_tun_health_unconfirmed"},
       }) {
    Status checked = tunnel.Health(live_.ctx, c.id);
    ASSERT_FALSE(checked) << c.id;
    EXPECT_EQ(checked.error().Text(), c.text) << c.id;
  }

  auto* made = dynamic_cast<NativeProtectedAssemblyHost*>(prepared.host.get());
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->Close(live_.ctx));
  EXPECT_TRUE(prepared.token->Revoke(live_.ctx));
  EXPECT_TRUE(run.owner.value->Close());
}

TEST_F(OpenServiceAssemblyTest, TheTraceWritesOnlyPlainStageNames) {
  for (const std::string& stage :
       {std::string("Assembly_seal"), std::string("assembly2"), std::string("assembly-seal"),
        std::string(65, 'a'), std::string()}) {
    TraceWindowsV1ServiceFailure(stage);
  }
  EXPECT_FALSE(stdfs::exists(Log()));
  TraceWindowsV1ServiceFailure(std::string(64, 'a'));
  TraceWindowsV1ServiceFailure("child_bootstrap");
  EXPECT_EQ(TracedStages(), (std::vector<std::string>{std::string(64, 'a'), "child_bootstrap"}));
  // A data folder others may write is not believed.
  stdfs::permissions(Data(), stdfs::perms(0777));
  TraceWindowsV1ServiceFailure("assembly_owner");
  EXPECT_EQ(TracedStages().size(), 2u);
}

}  // namespace
}  // namespace vantora::protecteddeploy
