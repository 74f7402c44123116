// The protected host's managed tunnel controller on a private ProgramData and an emulated machine,
// over the real network ownership bundle, owned tunnel manager and recovery store: the gated
// entry, the builders' refusals, the relay configuration made from the sealed configuration, the
// trace of a failed start, the health rule and the guard, and a sealed file rewritten under an
// existing controller.
#include "client/runtime/protected/managed_tun_service_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/runtime/host/profile_codec.h"
#include "client/runtime/managedtun/startup_error.h"
#include "client/runtime/managedtun/test_support.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/owned_backend.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/dns/test_support.h"
#include "client/runtime/networkhost/recovery/gate.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/profile/test_profiles.h"
#include "testing/engines/engines_fixture.h"
#include "testing/protected/private_program_data.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

namespace fsys = std::filesystem;
namespace ownership = networkhost::ownership;

// It has the form the health rule asks for, exactly 32 characters of 0-9 and a-f. The refused ids
// in TheHealthRule are this one in upper case and this one cut to 31 characters.
constexpr char kControllerSession[] = "0123456789abcdef0123456789abcdef";

// Every address public, as the configuration's rules want them.
constexpr char kConfiguration[] =
    R"({"schema":1,"scope":"protected_tun_configuration","mode":"prepared_only",)"
    R"("engine":"mihomo","transport":"hysteria2","endpointIPv4":"93.184.216.34",)"
    R"("endpointPort":8443,"healthUrl":"https://health.example.com/generate_204",)"
    R"("healthBootstrapIPv4":"1.1.1.1","dnsUrl":"https://doh.example.com/dns-query",)"
    R"("dnsBootstrapIPv4":"8.8.8.8","dnsProbeName":"probe.example.com",)"
    R"("dnsProbeAnswersIPv4":["9.9.9.9","9.9.9.10"]})";

// The document of the configuration's own profile, or of one that differs from it by `change`.
std::string ProfileDocument(const std::function<void(nlohmann::ordered_json&)>& change = {}) {
  nlohmann::ordered_json doc = profile::testing::MihomoHysteria2();
  doc["server"] = {{"host", "93.184.216.34"}, {"port", 8443}};
  doc["healthUrl"] = "https://health.example.com/generate_204";
  doc["tun"] = {{"enabled", true}};
  // The change runs last so that it can override the values set above, as the test that moves the
  // port from 8443 to 8444 does. The check is needed because the default argument is an empty
  // function, and calling that would throw.
  if (change) change(doc);
  return doc.dump();
}

// The profile as the host's server hands it to the controller: parsed by the host's codec.
host::Profile ServerProfile(const std::string& document) {
  // The helper returns a value, so it can't use the ASSERT macros, which need a void function. A
  // profile the codec refuses ends the test through the exception instead.
  Result<host::Profile> parsed = host::HostProfileCodec().Parse(document);
  if (!parsed) throw std::runtime_error(parsed.error().Text());
  return *parsed;
}

// Public: the rows of the tables change it.
class ServiceControllerTest : public ::testing::Test {
 public:
  // Also run again by tables whose rows each change the set-up: the lease of the row before is
  // given back first (it is taken at once or not at all).
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    // This drops just the fixture's own reference. A bundle or controller from the row before
    // would still share the lease, so the tables declare both inside the loop body, where they are
    // gone before the next SetUp.
    lease_.reset();
    managedtun::testing::SeedUplink();
    for (const fsys::path& folder : {Data() / "managed-tun-recovery", Data() / "protected-tun",
                                     Data() / "engines", Data() / "engine-work"}) {
      // An existing folder is no error here, so a second run puts back the one a row removed and
      // leaves the others. The mode is set explicitly because the umask may narrow a new folder,
      // and because a row may have left 0777 behind.
      fsys::create_directory(folder);
      fsys::permissions(folder, fsys::perms(0755));
    }
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before Seal reads it.
    std::ofstream(ConfigurationPath()) << kConfiguration;
    // The path check passed to Seal accepts every path, so these tests say nothing about path
    // trust, just about the file and its contents.
    Result<protectedtun::SealedConfiguration> sealed = protectedtun::SealedConfiguration::Seal(
        ConfigurationPath(), [](const fsys::path&) { return true; });
    ASSERT_TRUE(sealed) << sealed.error().Text();
    sealed_ = std::make_shared<const protectedtun::SealedConfiguration>(std::move(*sealed));
    Result<ownership::NetworkOwnerFunctions> api = ownership::nativeNetworkOwnerFunctions();
    ASSERT_TRUE(api);
    // The lease is a real one, taken through the native functions on a lock file in the private
    // data folder. It has to follow the folder set-up and the release at the top of SetUp.
    ownership::NetworkOwnerAcquisition got = ownership::acquireNetworkOwnerWith(
        Context::Background(), Data() / ownership::kNetworkOwnerLockName, *api);
    ASSERT_TRUE(got.ok());
    lease_ = got.lease;
  }

  fsys::path Data() const { return program_data_.data(); }
  fsys::path ConfigurationPath() const { return Data() / "protected-tun" / "configuration.json"; }

  ServiceAdmission Admit() {
    // The closure reads admit_ at the time of the call, so a test can turn admission off and on
    // under a controller that is already built. The count in admitted_ shows whether the service
    // was asked at all.
    return [this](const Context&) -> Status {
      ++admitted_;
      return admit_ ? OkStatus() : Status(Error("service_not_admitted"));
    };
  }
  ServiceFailureTrace Trace() {
    // The stage arrives as a view whose text may end with the call, so it is stored as a string of
    // its own.
    return [this](std::string_view stage) { traced_.emplace_back(stage); };
  }

  Result<host::Controller> Sealed(const Context& ctx = Context::Background()) {
    // The lease and the sealed configuration are read when this is called, so a row that sets
    // either to null passes that null on to the builder.
    return PrepareSealedWindowsV1ManagedTunController(
        ctx, Data() / "engines", Data() / "engine-work", Data(), lease_, Admit(), sealed_, Trace());
  }

  // The bundle the sealed controller builds, made here for the inner builder.
  std::shared_ptr<ServiceDNSOwnershipExperiment> Bundle() {
    // The steps follow the order the sealed builder needs: the relay configuration comes first,
    // the lease is put into it, and the bundle is prepared from the result.
    Result<managedtun::ManagedDNSRelayConfiguration> relay =
        WindowsV1ServiceDNSConfiguration(sealed_->value());
    EXPECT_TRUE(relay);
    // The relay configuration comes without an owner, so the lease is added here, before the
    // configuration is copied into the shared object given to the bundle. Setting it on `relay`
    // afterwards would not reach that copy.
    relay->NetworkOwner = lease_;
    Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> bundle = PrepareServiceDNSExperiment(
        true, Data() / "engines", Data() / "engine-work", Data() / "network.recovery.json",
        std::make_shared<managedtun::ManagedDNSRelayConfiguration>(*relay));
    // EXPECT is used because the function returns a value. A failed preparation therefore goes on
    // and yields null, which callers have to expect.
    EXPECT_TRUE(bundle) << bundle.error().Text();
    return bundle ? *bundle : nullptr;
  }

  static host::ManagedTunnelMode& Mode(host::Controller& controller) {
    // std::get throws when the controller holds another mode, so each use also checks that the
    // managed tunnel mode was built. The reference points into the controller and is valid just as
    // long as that lives.
    return std::get<host::ManagedTunnelMode>(controller.Mode);
  }

  // Members are destroyed in reverse order, so the lease and the sealed configuration go before
  // the ProgramData folder, and that before the machine root. Moving the lease above them would
  // release it after its folder's owner is gone.
  platform::machine_test::TempMachineRoot root_;
  testing::PrivateProgramData program_data_{fsys::perms(0755)};
  std::shared_ptr<const protectedtun::SealedConfiguration> sealed_;
  std::shared_ptr<ownership::NetworkOwnerLease> lease_;
  int admitted_ = 0;
  bool admit_ = true;
  std::vector<std::string> traced_;
};

// Both refusals carry the same package error, one for the set switch and one for an ended context.
// The admission count is what shows that the entry stopped before it asked the service.
TEST_F(ServiceControllerTest, TheGatedEntryAnswersItsPackageErrorWithoutCallingAnything) {
  // The switch is set in this test program, as in every product program.
  Result<host::Controller> gated = PrepareWindowsV1ServiceController(
      Context::Background(), Data() / "engines", Data() / "engine-work", Data(), lease_, Admit(),
      sealed_, Trace());
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().Text(), "protected_tun_assembly_unconfirmed");
  ScopedContext ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  Result<host::Controller> late =
      PrepareWindowsV1ServiceController(ended.ctx, Data() / "engines", Data() / "engine-work",
                                        Data(), lease_, Admit(), sealed_, Trace());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "protected_tun_assembly_unconfirmed");
  // Two calls were made with Admit(), and a zero here means neither reached it.
  EXPECT_EQ(admitted_, 0);
}

// Checks the relay configuration field by field against the literals in kConfiguration, and then
// that a configuration breaking a rule is turned into the package's error.
TEST_F(ServiceControllerTest, TheRelayConfigurationIsTheSealedConfigurations) {
  Result<managedtun::ManagedDNSRelayConfiguration> relay =
      WindowsV1ServiceDNSConfiguration(sealed_->value());
  ASSERT_TRUE(relay);
  EXPECT_TRUE(relay->Enabled);
  EXPECT_EQ(relay->URL, "https://doh.example.com/dns-query");
  EXPECT_EQ(relay->Bootstrap.ToString(), "8.8.8.8");
  EXPECT_EQ(relay->Probe.Name, "probe.example.com");
  ASSERT_EQ(relay->Probe.Answers.size(), 2u);
  EXPECT_EQ(relay->Probe.Answers[0].ToString(), "9.9.9.9");
  EXPECT_EQ(relay->Probe.Answers[1].ToString(), "9.9.9.10");
  EXPECT_FALSE(relay->AdmitPolicy);
  EXPECT_EQ(relay->PolicyMode, 1);
  EXPECT_FALSE(relay->Filtering);
  EXPECT_TRUE(relay->NativeFiltering);
  EXPECT_TRUE(relay->FilterJournalPath.empty());
  EXPECT_FALSE(relay->CrashGuardJournal);
  EXPECT_TRUE(relay->PersistentProtection);
  EXPECT_EQ(relay->HealthBootstrap.ToString(), "1.1.1.1");
  // The owner is left empty on purpose: whoever builds the bundle adds the lease, as Bundle()
  // does.
  EXPECT_FALSE(relay->NetworkOwner);

  protectedtun::Configuration invalid = sealed_->value();
  invalid.health_bootstrap_ipv4 = invalid.endpoint_ipv4;
  Result<managedtun::ManagedDNSRelayConfiguration> refused =
      WindowsV1ServiceDNSConfiguration(invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "protected_tun_assembly_unconfirmed");
}

TEST_F(ServiceControllerTest, TheSealedBuilderRefusesWhatItCannotProve) {
  // The unchanged fixture has to build first. If it did not, the refusals in the table below would
  // show nothing.
  ASSERT_TRUE(Sealed()) << Sealed().error().Text();
  struct Case {
    std::string name;
    std::function<void(ServiceControllerTest&)> change;
    bool ended = false;
  } cases[] = {
      {"an ended context", [](auto&) {}, true},
      {"the service's admission refusing", [](auto& t) { t.admit_ = false; }},
      {"no sealed configuration", [](auto& t) { t.sealed_ = nullptr; }},
      {"no owner lease", [](auto& t) { t.lease_ = nullptr; }},
      {"the managed-TUN recovery folder missing",
       [](auto& t) { fsys::remove(t.Data() / "managed-tun-recovery"); }},
      {"the sealed file rewritten",
       [](auto& t) {
         fsys::remove(t.ConfigurationPath());
         std::ofstream(t.ConfigurationPath()) << kConfiguration;
       }},
  };
  for (const Case& c : cases) {
    SetUp();
    c.change(*this);
    ScopedContext ctx = WithCancel(Context::Background());
    // The context is ended before the build begins, so the builder meets it already cancelled.
    if (c.ended) ctx.cancel.Cancel();
    Result<host::Controller> built = Sealed(ctx.ctx);
    ASSERT_FALSE(built) << c.name;
    // The builder gives one text for every refusal, so the row's name is added to tell which row
    // failed.
    EXPECT_EQ(built.error().Text(), "windows_v1_service_configuration_not_admitted") << c.name;
  }
}

// Each row changes one thing, through references to the fixture, the bundle or the two folders,
// and the inner builder has to answer with its own single text.
TEST_F(ServiceControllerTest, TheInnerBuilderRefusesWhatItCannotServe) {
  struct Case {
    std::string name;
    std::function<void(ServiceControllerTest&, std::shared_ptr<ServiceDNSOwnershipExperiment>&,
                       fsys::path& engines, fsys::path& data)>
        change;
  } cases[] = {
      {"no bundle", [](auto&, auto& b, auto&, auto&) { b = nullptr; }},
      {"a bundle without the crash guard",
       [](auto&, auto& b, auto&, auto&) { b->Guard = nullptr; }},
      {"a relative engine folder", [](auto&, auto&, auto& e, auto&) { e = "engines"; }},
      {"another data folder",
       [](auto& t, auto&, auto&, auto& d) { d = t.Data() / "managed-tun-recovery"; }},
      {"the managed-TUN recovery folder missing",
       [](auto& t, auto&, auto&, auto&) { fsys::remove(t.Data() / "managed-tun-recovery"); }},
      {"the recovery folder open to others",
       [](auto& t, auto&, auto&, auto&) {
         // The mode 0777 lets group and others write to the folder where the recovery records are
         // kept. The next row's SetUp puts 0755 back.
         fsys::permissions(t.Data() / "managed-tun-recovery", fsys::perms(0777));
       }},
      {"a lease no longer held", [](auto& t, auto&, auto&, auto&) { (void)t.lease_->Close(); }},
  };
  for (const Case& c : cases) {
    SetUp();
    // The bundle is built from the intact fixture before the change is applied. A removed folder
    // or a closed lease therefore takes effect between the bundle and the controller, which makes
    // the inner builder the one that has to notice.
    std::shared_ptr<ServiceDNSOwnershipExperiment> bundle = Bundle();
    fsys::path engines = Data() / "engines";
    fsys::path data = Data();
    c.change(*this, bundle, engines, data);
    Result<host::Controller> built =
        PrepareManagedTunServiceController(bundle, engines, Data() / "engine-work", data, Admit());
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().Text(), "managed_tun_service_not_admitted") << c.name;
  }
}

// Looks at the shape of the built controller first, then asks its guard repeatedly while admission
// and the recovery records change underneath it.
TEST_F(ServiceControllerTest, TheControllerServesOneManagedTunnelStrictly) {
  Result<host::Controller> built = Sealed();
  ASSERT_TRUE(built) << built.error().Text();
  host::ManagedTunnelMode& mode = Mode(*built);
  EXPECT_TRUE(mode.ManagedTunnel.Health);
  ASSERT_TRUE(mode.ManagedTunnel.Recovery);
  EXPECT_TRUE(mode.ManagedTunnel.Recovery->StrictShutdown);
  // These three are left empty, so the controller offers its managed tunnel mode and none of these
  // other operations.
  EXPECT_FALSE(built->Validate);
  EXPECT_FALSE(built->Store);
  EXPECT_FALSE(built->Diagnostic);

  // The guard: no code while admitted and nothing is owed.
  const Context ctx = Context::Background();
  Result<std::string> code = mode.Guard(ctx);
  // The guard reports a refusal as a code inside a successful result, and an empty code means
  // nothing stands in the way. That is why the later lines compare the value and not an error.
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "");
  // The controller is not rebuilt, so the changed answer shows that the guard asks for admission
  // again on each call.
  admit_ = false;
  EXPECT_EQ(*mode.Guard(ctx), "managed_tun_service_not_admitted");
  admit_ = true;
  // Admission passes again here, so the DNS recovery record left in the data folder is the one
  // reason for the refusal. Removing the file clears the code without a new controller.
  std::ofstream(Data() / "network.dns.ipv4.recovery.json")
      << networkhost::dns::testing::kIPv4RecordDocument;
  EXPECT_EQ(*mode.Guard(ctx), "managed_tun_service_not_admitted");
  fsys::remove(Data() / "network.dns.ipv4.recovery.json");
  EXPECT_EQ(*mode.Guard(ctx), "");
}

// The two texts tell who refused: "owned_tun_health_unconfirmed" comes from the tunnel manager,
// and "managed_tun_health_unconfirmed" from the rule in front of it. A row expecting the second
// shows that the rule itself answered.
TEST_F(ServiceControllerTest, TheHealthRule) {
  Result<host::Controller> built = Sealed();
  ASSERT_TRUE(built) << built.error().Text();
  // This is a reference into `built`, so the controller has to outlive it.
  const auto& health = Mode(*built).ManagedTunnel.Health;
  const Context ctx = Context::Background();
  struct Case {
    std::string name;
    std::string id;
    bool admit = true;
    std::string text;
  } cases[] = {
      // The manager's own refusal (no such session) shows that it was asked.
      {"a session id of 32 lower-case hex characters", kControllerSession, true,
       "owned_tun_health_unconfirmed"},
      {"an upper-case session id", "0123456789ABCDEF0123456789ABCDEF", true,
       "managed_tun_health_unconfirmed"},
      {"a session id of 31 characters", "0123456789abcdef0123456789abcde", true,
       "managed_tun_health_unconfirmed"},
      {"the service's admission refusing", kControllerSession, false,
       "managed_tun_health_unconfirmed"},
  };
  for (const Case& c : cases) {
    // Set for every row, so a refusing row does not carry over to the next.
    admit_ = c.admit;
    Status checked = health(ctx, c.id);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().Text(), c.text) << c.name;
  }
  // Without a lease nothing is asked of the manager either.
  admit_ = true;
  // Admission is back on, so the closed lease is the sole cause of the refusal. The object itself
  // stays alive through its shared owners; what has changed is that it is no longer held.
  ASSERT_TRUE(lease_->Close());
  EXPECT_EQ(health(ctx, kControllerSession).error().Text(), "managed_tun_health_unconfirmed");
}

// Binds the rule directly to a plain flag and small check functions, which lets the lease be lost
// at an exact point in the middle of a check.
TEST_F(ServiceControllerTest, BoundHealthHoldsOnlyAroundTheCheck) {
  bool held = true;
  int checks = 0;
  ManagedHealthOperation bound =
      BindActiveManagedTunHealth([&held] { return held; }, Admit(),
                                 [&](const Context&, const std::string&) -> Status {
                                   ++checks;
                                   return Error("tun_degraded");
                                 });
  // The check's own error passes unchanged.
  EXPECT_EQ(bound(Context::Background(), kControllerSession).error().Text(), "tun_degraded");
  // The count shows that the check ran exactly once, so its failure was not tried again.
  EXPECT_EQ(checks, 1);
  // A lease lost during the check fails it although the check passed.
  ManagedHealthOperation losing =
      BindActiveManagedTunHealth([&held] { return held; }, Admit(),
                                 [&](const Context&, const std::string&) -> Status {
                                   held = false;
                                   return OkStatus();
                                 });
  // The flag is true at the first proof, the check sets it to false and returns success, and the
  // second proof then fails. Without that second proof this call would report a healthy tunnel
  // under a lost lease.
  EXPECT_EQ(losing(Context::Background(), kControllerSession).error().Text(),
            "managed_tun_health_unconfirmed");
  // A missing part refuses without a call.
  EXPECT_EQ(BindActiveManagedTunHealth(nullptr, Admit(), nullptr)(Context::Background(),
                                                                  kControllerSession)
                .error()
                .Text(),
            "managed_tun_health_unconfirmed");
}

// Runs the tracing wrapper over starts that return fixed results, to show which word is traced and
// that the result itself is left as it was.
TEST_F(ServiceControllerTest, AFailedStartIsTracedByItsStage) {
  struct Case {
    std::string name;
    std::function<engine::TunnelStart()> start;
    std::vector<std::string> traced;
  } cases[] = {
      {"a stage named",
       [] {
         // The wrapper puts the stage around the inner error. The trace takes the stage and
         // prefixes it, giving "connect_adapter_wait", and the inner text "deadline_exceeded" does
         // not appear in it.
         return engine::TunnelStart{
             nullptr, managedtun::wrapManagedStartupError(managedtun::kStageAdapterWait,
                                                          Error("deadline_exceeded"))};
       },
       {"connect_adapter_wait"}},
      {"no stage named",
       [] {
         // A plain error names no stage, so the trace falls back to "connect_unclassified".
         return engine::TunnelStart{nullptr, Error("tun_start_missing_session")};
       },
       {"connect_unclassified"}},
      {"a start that succeeded", [] { return engine::TunnelStart{}; }, {}},
  };
  for (const Case& c : cases) {
    // The rows share the fixture's list, so it is emptied before each start.
    traced_.clear();
    ManagedStartOperation traced =
        TraceWindowsV1ManagedStart([&c](const Context&, const engine::EngineProfile&,
                                        const std::string&) { return c.start(); },
                                   Trace());
    engine::TunnelStart started = traced(Context::Background(), {}, kControllerSession);
    EXPECT_EQ(traced_, c.traced) << c.name;
    // The error field converts to true when the start succeeded, so this says that a start is
    // traced exactly when it failed.
    EXPECT_EQ(static_cast<bool>(started.error), c.traced.empty()) << c.name;
  }
  // A fault inside the trace goes no further; the start's result comes back as it was.
  ManagedStartOperation faulty = TraceWindowsV1ManagedStart(
      [](const Context&, const engine::EngineProfile&, const std::string&) {
        return engine::TunnelStart{nullptr, Error("tun_start_missing_session")};
      },
      [](std::string_view) { throw std::runtime_error("trace fault"); });
  EXPECT_EQ(faulty(Context::Background(), {}, kControllerSession).error.error().Text(),
            "tun_start_missing_session");
  // Without a start the result is an empty function, not a wrapper that would fail when called, so
  // a caller can test for it.
  EXPECT_FALSE(TraceWindowsV1ManagedStart(nullptr, Trace()));
}

// The profile differs from the sealed one by its port alone, 8444 against 8443, and that is enough
// for the start to be refused.
TEST_F(ServiceControllerTest, AStartOfAnotherProfileIsRefusedAndTraced) {
  Result<host::Controller> built = Sealed();
  ASSERT_TRUE(built) << built.error().Text();
  host::ManagedTunnelController& tunnel = Mode(*built).ManagedTunnel;
  const Context ctx = Context::Background();
  const host::Profile other =
      ServerProfile(ProfileDocument([](auto& doc) { doc["server"]["port"] = 8444; }));
  Status connected = tunnel.Connect(ctx, other, kControllerSession);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Text(), "protected_tun_configuration_unconfirmed")
      << connected.error().Text();
  // The traced entry shows that the refusal came from inside the traced start and not from the
  // admission before it. The refusal names no stage, hence "unclassified".
  EXPECT_EQ(traced_, std::vector<std::string>{"connect_unclassified"});
  // The refused session is retired again, and nothing is owed.
  ASSERT_TRUE(tunnel.Reconcile(ctx, kControllerSession));
  EXPECT_EQ(*Mode(*built).Guard(ctx), "");
}

TEST_F(ServiceControllerTest, ARewrittenSealedFileStopsEveryLaterStartAndHealthCheck) {
  Result<host::Controller> built = Sealed();
  ASSERT_TRUE(built) << built.error().Text();
  host::ManagedTunnelController& tunnel = Mode(*built).ManagedTunnel;
  const Context ctx = Context::Background();
  // Removing the file first makes the write create a new one. Opening the old file for writing
  // would have kept the same file with the same contents.
  fsys::remove(ConfigurationPath());
  std::ofstream(ConfigurationPath()) << kConfiguration;  // same bytes, another file

  // This text is the sealed file's own refusal, not one of the two health texts, so the check
  // stopped before the session was looked at.
  EXPECT_EQ(tunnel.Health(ctx, kControllerSession).error().Text(),
            "protected_tun_configuration_unconfirmed");
  EXPECT_EQ(*Mode(*built).Guard(ctx), "managed_tun_service_not_admitted");
  // The configuration's own profile is used so that a mismatch can't be the cause of the refusal.
  const host::Profile own = ServerProfile(ProfileDocument());
  Status connected = tunnel.Connect(ctx, own, kControllerSession);
  ASSERT_FALSE(connected);
  // An empty trace means the traced start never ran, unlike the start with another profile, which
  // leaves "connect_unclassified".
  EXPECT_TRUE(traced_.empty()) << "refused at admission, before any start";
}

TEST_F(ServiceControllerTest, ANetworkRecoveryThatLeavesABlockerIsNoRecovery) {
  std::shared_ptr<ServiceDNSOwnershipExperiment> bundle = Bundle();
  ASSERT_TRUE(bundle);
  int recoveries = 0;
  // The bundle's recovery is replaced before the controller is built. Its report contradicts
  // itself, with the state "clear" but a blocker set, and the test expects the blocker to decide.
  bundle->Recover = [&recoveries](const Context&, bool allow) {
    ++recoveries;
    EXPECT_FALSE(allow) << "the service never restores a recorded DNS setting";
    networkhost::coordinator::OwnedNetworkRecoveryResult r;
    r.report.State = "clear";
    r.report.Blocker = "final_admission_blocked";
    return r;
  };
  Result<host::Controller> built = PrepareManagedTunServiceController(
      bundle, Data() / "engines", Data() / "engine-work", Data(), Admit());
  ASSERT_TRUE(built) << built.error().Text();
  Status initialized = Mode(*built).ManagedTunnel.Recovery->InitializeEpoch(
      Context::Background(), "00112233445566778899aabbccddeeff");
  ASSERT_FALSE(initialized);
  // One call shows that the recovery was really asked and that a blocked answer was not tried
  // again.
  EXPECT_EQ(recoveries, 1);
}


// The crash guard of the data folder armed (or not) by a controller of the test's own, over the
// same journal and the emulated firewall, as the service arms it before its host starts.
Status ArmCrashGuard(const fsys::path& data, std::shared_ptr<ownership::NetworkOwnerLease> lease) {
  // Opens the route journal, the gate over it, the guard's journal and the guard's controller in
  // that order, because each is handed to a later one. The first failure returns its error and
  // arms nothing.
  Result<std::unique_ptr<networkhost::recovery::RecoveryJournal>> routes =
      networkhost::recovery::RecoveryJournal::New(data / "network.recovery.json");
  if (!routes) return routes.error();
  Result<networkhost::recovery::RecoveryGate> gate = networkhost::recovery::RecoveryGate::New(
      std::shared_ptr<const networkhost::recovery::RecoveryJournal>(std::move(*routes)));
  if (!gate) return gate.error();
  Result<std::unique_ptr<networkhost::crashguard::CrashGuardJournal>> journal =
      networkhost::crashguard::CrashGuardJournal::Open(data / "network.crash-guard.json");
  if (!journal) return journal.error();
  Result<std::unique_ptr<networkhost::crashguard::CrashGuardController>> guard =
      networkhost::crashguard::CrashGuardController::New(
          ownership::NewNetworkLifecycle(),
          std::make_shared<const networkhost::recovery::RecoveryGate>(std::move(*gate)),
          std::move(*journal), networkhost::crashguard::NewOwnedNativeCrashGuardBackend(lease));
  if (!guard) return guard.error();
  // The controller is local and gone when this returns, yet the test connects afterwards. What
  // counts as armed must therefore be what the journal and the emulated firewall hold, not this
  // object.
  return (*guard)->Arm(Context::Background(), networkhost::crashguard::testing::GoodRecord());
}

// Connects twice with the configuration's own profile, once without and once with the crash guard.
// Both starts fail, and the difference lies in how far they get: the first names no stage, the
// second does.
TEST_F(ServiceControllerTest, TheConfigurationsOwnProfileStartsOnlyUnderTheCrashGuard) {
  Result<host::Controller> built = Sealed();
  ASSERT_TRUE(built) << built.error().Text();
  host::ManagedTunnelController& tunnel = Mode(*built).ManagedTunnel;
  const Context ctx = Context::Background();
  const host::Profile own = ServerProfile(ProfileDocument());

  // No crash guard in force: the real start refuses before anything is changed.
  Status unguarded = tunnel.Connect(ctx, own, kControllerSession);
  ASSERT_FALSE(unguarded);
  EXPECT_EQ(traced_, std::vector<std::string>{"connect_unclassified"});
  // The failed session is retired before the guard is asked and before the second start, so
  // nothing of it is left over for either.
  ASSERT_TRUE(tunnel.Reconcile(ctx, kControllerSession));
  EXPECT_EQ(*Mode(*built).Guard(ctx), "");

  // Under the guard the real pipeline runs with the engine doubles on the emulated machine; the
  // relay's far side does not exist here, so it fails at one of its stages, which the trace
  // names, and gives back whatever it had changed.
  ASSERT_TRUE(vantora::testing::InstallTestEngines(Data() / "engines"));
  // The settings beside the engine double give it the root of the emulated machine, so that it
  // works on the same machine as the test.
  std::ofstream(Data() / "engines" / "mihomo.double.json")
      << nlohmann::json{{"machine_root", root_.path().string()}}.dump();
  // The guard is armed with the same lease that the controller holds, as a second one could not be
  // taken while this is held.
  ASSERT_TRUE(ArmCrashGuard(Data(), lease_));
  traced_.clear();
  // A new id in the same 32-character form keeps the second start apart from the session just
  // retired.
  const std::string second = "fedcba9876543210fedcba9876543210";
  Status guarded = tunnel.Connect(ctx, own, second);
  ASSERT_FALSE(guarded);
  // The test doesn't fix which stage fails, just that one is named and that the trace agrees with
  // it. A failure at "adapter_wait", for example, has to be traced as "connect_adapter_wait".
  const std::string stage = managedtun::ManagedStartupStage(guarded.error());
  ASSERT_FALSE(stage.empty()) << guarded.error().Text();
  EXPECT_EQ(traced_, std::vector<std::string>{"connect_" + stage});
  ASSERT_TRUE(tunnel.Reconcile(ctx, second));
  // An empty code after the failed start and its retirement shows that no recovery record is still
  // owed.
  EXPECT_EQ(*Mode(*built).Guard(ctx), "");
}

}  // namespace
}  // namespace vantora::protecteddeploy
