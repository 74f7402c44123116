// Managed starts that own DNS on the emulated machine: through the whole pipeline, the DNS
// takeover of the tunnel adapter and its restore at Close before the adapter intent goes, and the
// preparation's refusals before anything starts; for the starts with the owned DNS relay, the
// starter's and the preparation's refusals, the ingress password, the filter endpoint, and a
// deadline that ends the start inside its pinned health target stage.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/managedtun/dns_relay.h"
#include "client/runtime/managedtun/dns_stop.h"
#include "client/runtime/managedtun/startup_error.h"
#include "client/runtime/managedtun/test_support.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::managedtun {
namespace {

namespace fsys = std::filesystem;
namespace dns = networkhost::dns;
using testing::FakeEngine;
using testing::ManagedProfile;

// Drives the preparation functions, the starters and the pipeline against a fake engine and an
// emulated registry, and checks what they leave behind. The DNSStartTest fixture registers a
// session and supplies the DNS journal, the mutator and helpers that build valid bindings and
// configurations; a test then changes one part and starts or prepares. Refusals are told apart by
// their exact text and startup stage, and the engine's start and stop counters show how far a
// start came. Configuration() gives the plain mode 0 setup, and Protected() extends it to native
// filtering under a crash guard.
constexpr char kDNSStartHealthURL[] = "https://health.example.com/generate_204";

// Dereferences without a check, so it is meant for literals known to parse.
netaddr::Address IPOf(std::string_view text) { return *netaddr::Address::Parse(text); }

// The error and its causes, for a failure message.
std::string Chain(const Error& error) {
  // Walks the error tree recursively: joined errors go in brackets, the cause after an arrow. An
  // error a joined with b and caused by c prints as "a [b] <- c".
  std::string out = error.Text();
  for (const Error& joined : error.Joined()) out += " [" + Chain(joined) + "]";
  if (const Error* cause = error.Cause()) out += " <- " + Chain(*cause);
  return out;
}

// Holds the state shared by the tests; GoogleTest builds a fresh fixture for each one, so
// journals, counters and sessions do not carry over.
class DNSStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SeedUplink();
    // A session is registered under a connect lease, which is released again so that the test's
    // own start and stop can take their turns. Without the registration the preparation would
    // refuse the binding.
    auto lease =
        lifecycle_->Begin(Context::Background(), networkhost::ownership::kLifecycleConnect);
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->RegisterSession("session-1"));
    (*lease)->Release();
    // The adapter's TCP/IP parameters, as its installation leaves them: no static servers.
    dns::DNSConfiguration selector{testing::kAdapterGuid,
                                   testing::kAdapterIndex,
                                   std::string(dns::kFamilyIPv4),
                                   std::string(dns::kOriginAutomatic),
                                   {}};
    auto key =
        platform::CreateKey(platform::Hive::kLocalMachine, dns::dnsInterfaceKeyPath(selector));
    ASSERT_TRUE(key);
    // The takeover test reads this same value after Close to see that the start's change was
    // undone.
    ASSERT_TRUE(platform::SetValue(key->key, "NameServer", platform::RegValue::Sz("")));
  }

  // Carries no Apply, so on its own it restores DNS but takes nothing over. Tests of the takeover
  // add one; the relay preparation needs it absent and fills it itself.
  ManagedDNSStopBinding Binding() {
    ManagedDNSStopBinding b;
    b.Lifecycle = lifecycle_;
    b.SessionID = "session-1";
    b.Targets = {{std::string(dns::kFamilyIPv4), dns4_, mutator_}};
    return b;
  }

  // Uses the plain Readiness form, which always agrees and counts its calls, so a test can see
  // when the pipeline asked.
  std::shared_ptr<ManagedDNSApplyConfiguration> Apply(std::vector<std::string> servers) {
    auto apply = std::make_shared<ManagedDNSApplyConfiguration>();
    apply->Enabled = true;
    DNSDesiredFamily family{std::string(dns::kFamilyIPv4), {}};
    for (const std::string& s : servers) family.Servers.push_back(IPOf(s));
    apply->Families = {family};
    apply->Readiness = [this](const Context&, const dns::DNSRecoveryScope&, const dns::DNSFamily&,
                              const std::vector<netaddr::Address>&) -> Status {
      ++readiness_calls_;
      return OkStatus();
    };
    return apply;
  }

  // Puts a refusal of the preparation into the same ManagedStart shape as a pipeline failure,
  // unwrapped and without a session, so tests read both alike.
  ManagedStart Start(const ManagedDNSStopBinding& binding) {
    Result<ManagedDependencies> deps = prepareManagedDNSStop(
        Context::Background(), testing::FakeEngineTable(engine_), journal_, binding);
    if (!deps) return {nullptr, deps.error()};
    return startManagedProfile(Context::Background(), ManagedProfile("mihomo", kDNSStartHealthURL),
                               testing::Endpoint(), 18080, dir_.path() / "engines",
                               dir_.path() / "work", journal_, *deps);
  }

  // Policy mode 0 without a filter: the smallest configuration that passes.
  ManagedDNSRelayConfiguration Configuration() {
    // The filter, journal and protection fields keep their defaults, which validation accepts
    // together with mode 0 and an admission callback.
    ManagedDNSRelayConfiguration c;
    c.Enabled = true;
    c.URL = "https://doh.example.com/dns-query";
    c.Bootstrap = IPOf("203.0.113.53");
    // One answer is within the permitted 1 to 8.
    c.Probe = {"probe.example.com", {IPOf("192.0.2.10")}};
    c.AdmitPolicy = [](const Context&, const dns::DNSRecoveryScope&) { return OkStatus(); };
    return c;
  }

  // Native filtering inside a crash guard, policy mode 1, as the deployment configures it.
  ManagedDNSRelayConfiguration Protected() {
    // A test may call this more than once, so the lease is taken the first time and reused
    // afterwards.
    if (!data_.lease()) {
      EXPECT_TRUE(data_.Take());
    }
    auto journal = networkhost::crashguard::CrashGuardJournal::Open(
        data_.path() / networkhost::crashguard::kCrashGuardJournalName);
    EXPECT_TRUE(journal);
    ManagedDNSRelayConfiguration c = Configuration();
    // Mode 1 refuses a caller's admission, so the one inherited from Configuration() has to go.
    c.AdmitPolicy = nullptr;
    c.PolicyMode = 1;
    c.NativeFiltering = true;
    c.PersistentProtection = true;
    c.FilterJournalPath = data_.path() / std::string(networkhost::filter::kEgressJournalName);
    // When the journal does not open, null is passed on; the expectation above reports it and the
    // preparation refuses, instead of the helper dereferencing a failed result.
    c.CrashGuardJournal = journal ? std::shared_ptr(std::move(*journal)) : nullptr;
    c.NetworkOwner = data_.lease();
    // Must be public and different from testing::Endpoint(), or the preparation rejects the health
    // target.
    c.HealthBootstrap = IPOf("203.0.113.80");
    return c;
  }

  Result<PreparedDNSRelay> Prepare(ManagedDNSRelayConfiguration c, int64_t port = 20053,
                                   ManagedDNSStopBinding binding = {}) {
    // A missing lifecycle marks the defaulted argument; a binding given by the test is used as it
    // is.
    if (!binding.Lifecycle) binding = Binding();
    auto fe = managedFilterEndpoint(ManagedProfile("mihomo", kDNSStartHealthURL),
                                    testing::Endpoint(), dir_.path() / "engines");
    EXPECT_TRUE(fe);
    return prepareManagedDNSRelay(testing::FakeEngineTable(engine_), binding, std::move(c), port,
                                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, *fe);
  }

  // The live IPv4 name servers of the adapter the fake engine brings up.
  std::string NameServer() {
    // The selector names the adapter and the family to read; the live servers come back from the
    // mutator.
    dns::DNSConfiguration selector{testing::kAdapterGuid,
                                   testing::kAdapterIndex,
                                   std::string(dns::kFamilyIPv4),
                                   std::string(dns::kOriginAutomatic),
                                   {}};
    auto live = mutator_->ReadDNS(Context::Background(), selector);
    // A failed read returns the error in angle brackets, which can never equal an address list and
    // shows up in the assertion's message.
    if (!live) return "<" + live.error().Text() + ">";
    // Joins the servers with commas and no spaces, so a single server compares as the bare
    // address.
    std::string out;
    for (const netaddr::Address& a : live->Servers) out += (out.empty() ? "" : ",") + a.ToString();
    return out;
  }

  // Declared first, so the emulated machine is set up before the other members and torn down after
  // them.
  platform::machine_test::TempMachineRoot root_;
  // Must stay above journal_ and dns4_: members are initialized in declaration order, and those
  // two build their paths from it.
  fs::TestTempDir dir_;
  fsys::path journal_ = dir_.path() / "network.recovery.json";
  // Shared with the dependency table, so the counters can be read after a start has consumed that
  // table.
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<networkhost::ownership::NetworkLifecycle> lifecycle_ =
      networkhost::ownership::NewNetworkLifecycle();
  // Dereferenced without a check; a journal that cannot be created has no place in these tests.
  std::shared_ptr<dns::DNSRecoveryJournal> dns4_ =
      *dns::NewDNSRecoveryJournal(dir_.path() / std::string(dns::kIPv4JournalName));
  std::shared_ptr<dns::SystemDNSMutator> mutator_ = std::make_shared<dns::SystemDNSMutator>();
  int readiness_calls_ = 0;
  networkhost::crashguard::testing::LeasedDataFolder data_;
};

TEST_F(DNSStartTest, TheTakeoverHoldsWhileTheSessionRunsAndCloseGivesItBackFirst) {
  ManagedDNSStopBinding binding = Binding();
  binding.Apply = Apply({"10.9.9.9"});
  ManagedStart started = Start(binding);
  // error is a Status: true means the start succeeded, and Chain is evaluated for the message when
  // it did not.
  ASSERT_TRUE(started.error) << Chain(started.error.error());
  ASSERT_TRUE(started.session);
  EXPECT_EQ(NameServer(), "10.9.9.9");
  EXPECT_TRUE(fsys::exists(dns4_->Path()));
  // Readiness is asked before the DNS is switched and again afterwards, hence at least two calls.
  EXPECT_GE(readiness_calls_, 2);
  EXPECT_TRUE(started.session->CheckRecoveryOwnership(Context::Background()));
  // Taken after the start, so the comparison below counts just the calls made by the probe.
  const int before = readiness_calls_;
  EXPECT_TRUE(started.session->ProbeProxy(Context::Background()));
  EXPECT_GT(readiness_calls_, before);  // the session's health asks the resolver again

  // The session's stop is a "stop" turn of the lifecycle, as the owner gives it.
  ASSERT_TRUE(started.session->Close(Context::Background()));
  // The adapter went with the engine; its parameters hold what they held before the start.
  dns::DNSConfiguration selector{testing::kAdapterGuid,
                                 testing::kAdapterIndex,
                                 std::string(dns::kFamilyIPv4),
                                 std::string(dns::kOriginAutomatic),
                                 {}};
  // Reads the registry directly instead of going through the mutator's view of a live adapter.
  auto key = platform::OpenKey(platform::Hive::kLocalMachine, dns::dnsInterfaceKeyPath(selector));
  ASSERT_TRUE(key);
  auto value = platform::QueryValue(*key, "NameServer");
  ASSERT_TRUE(value);
  // The fallback text makes a value that is not a string differ from an empty one.
  EXPECT_EQ(value->AsString().value_or("<not text>"), "");
  // The journal file has to be gone too; a leftover would make the next start refuse, as
  // ALeftoverDNSJournalRefusesBeforeAnythingStarts shows.
  EXPECT_FALSE(fsys::exists(dns4_->Path()));
  EXPECT_FALSE(fsys::exists(networkhost::recovery::AdapterIntentPath(journal_)));
}

TEST_F(DNSStartTest, AFailedActivationUnwindsTheTakeover) {
  ManagedDNSStopBinding binding = Binding();
  binding.Apply = Apply({"10.9.9.9"});
  int calls = 0;
  // Ready before the change, not after it: the apply set rolls back, the start unwinds.
  binding.Apply->Readiness = [&](const Context&, const dns::DNSRecoveryScope&,
                                 const dns::DNSFamily&, const std::vector<netaddr::Address>&) {
    // The first call raises calls to 1 and succeeds; the second, after the switch, sees 2 and
    // fails. This places the failure inside the activation and not before it.
    return ++calls == 1 ? OkStatus() : Status(Error("resolver_gone"));
  };
  ManagedStart started = Start(binding);
  ASSERT_FALSE(started.error);
  EXPECT_EQ(ManagedStartupStage(started.error.error()), "dns_activate");
  EXPECT_FALSE(started.session);
  EXPECT_FALSE(fsys::exists(dns4_->Path()));
  EXPECT_FALSE(fsys::exists(networkhost::recovery::AdapterIntentPath(journal_)));
  // One stop shows that the engine had been running when activation failed and that the unwinding
  // took it down once.
  EXPECT_EQ(engine_->stops, 1);
}

TEST_F(DNSStartTest, ALeftoverDNSJournalRefusesBeforeAnythingStarts) {
  dns::DNSConfiguration before{testing::kAdapterGuid,
                               testing::kAdapterIndex,
                               std::string(dns::kFamilyIPv4),
                               std::string(dns::kOriginStatic),
                               {IPOf("192.168.1.1")}};
  // The record describes an unfinished change from a static server to loopback on the same
  // adapter, as an interrupted session would leave it.
  dns::DNSConfiguration desired = before;
  desired.Servers = {IPOf("127.0.0.1")};
  ASSERT_TRUE(dns4_->Begin({1, "tx-earlier", {before, desired}, ""}));
  // The binding has no Apply: the refusal applies even to a start that would not take DNS over.
  ManagedStart started = Start(Binding());
  ASSERT_FALSE(started.error);
  EXPECT_EQ(started.error.error().Text(), "recovery_required");
  // An empty stage means the error came back without the startup wrapper.
  EXPECT_EQ(ManagedStartupStage(started.error.error()), "");
  EXPECT_EQ(engine_->starts, 0);
}

TEST_F(DNSStartTest, TheBindingAndApplyConfigurationRules) {
  // Each case begins with a fresh valid binding and makes its single change, so a refusal can be
  // put down to that change.
  auto with = [&](std::function<void(ManagedDNSStopBinding&)> change) {
    ManagedDNSStopBinding b = Binding();
    change(b);
    return prepareManagedDNSStop(Context::Background(), testing::FakeEngineTable(engine_), journal_,
                                 b);
  };
  auto v6 = *dns::NewDNSRecoveryJournal(dir_.path() / std::string(dns::kIPv6JournalName));
  struct Case {
    std::string name;
    std::function<void(ManagedDNSStopBinding&)> change;
    bool ok;
  } cases[] = {
      {"a session id never registered", [](auto& b) { b.SessionID = "session-2"; }, false},
      {"129 characters", [](auto& b) { b.SessionID = std::string(129, 'a'); }, false},
      {"ipv4 twice", [&](auto& b) { b.Targets.push_back(b.Targets[0]); }, false},
      {"a single ipv6 target",
       [&](auto& b) {
         // IPv4 is not mandatory: a lone IPv6 target with its own journal is accepted.
         b.Targets = {{std::string(dns::kFamilyIPv6), v6, mutator_}};
       },
       true},
      {"no apply: restore only", [](auto&) {}, true},
      {"both readiness forms",
       [&](auto& b) {
         b.Apply = Apply({"10.9.9.9"});
         // Apply() has already set Readiness, so adding the scoped form makes two, and exactly one
         // is required.
         b.Apply->ReadinessForScope =
             [](const dns::DNSRecoveryScope&,
                std::shared_ptr<dns::OwnedDNSResolver>) -> Result<dns::DNSApplyReadiness> {
           return Error("unused");
         };
       },
       false},
      {"neither readiness form",
       [&](auto& b) {
         b.Apply = Apply({"10.9.9.9"});
         b.Apply->Readiness = nullptr;
       },
       false},
      {"9 servers",
       [&](auto& b) {
         // Nine servers are one above the limit; the next case has eight and passes.
         b.Apply = Apply({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6",
                          "10.0.0.7", "10.0.0.8", "10.0.0.9"});
       },
       false},
      {"8 servers",
       [&](auto& b) {
         b.Apply = Apply({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6",
                          "10.0.0.7", "10.0.0.8"});
       },
       true},
      {"ipv6 desired without its target",
       [&](auto& b) {
         // Replaces the desired family while the binding still has just its IPv4 target, so there
         // is nothing to apply the IPv6 servers to.
         b.Apply = Apply({"10.9.9.9"});
         b.Apply->Families[0] = {std::string(dns::kFamilyIPv6), {IPOf("2001:db8::53")}};
       },
       false},
  };
  for (const Case& c : cases) {
    Result<ManagedDependencies> deps = with(c.change);
    EXPECT_EQ(static_cast<bool>(deps), c.ok) << c.name;
    if (!c.ok) {
      // The refusals share one text, so the case name in the message is what tells them apart.
      EXPECT_EQ(deps.error().Text(), "recovery_record_invalid") << c.name;
    }
  }
  Result<ManagedDependencies> restore_only = with([](auto&) {});
  ASSERT_TRUE(restore_only);
  // Without Apply the stop is still bound to the session, but there is no DNS to activate.
  EXPECT_TRUE(restore_only->bindResources);
  EXPECT_FALSE(restore_only->activateDNS);
}

TEST_F(DNSStartTest, TheStarterRefusesWithTheRightTexts) {
  // The text shows which step refused. invalid_profile comes from the starter's first check,
  // traffic_filter_unconfirmed from the filter endpoint without a stage, and the dns_prepare text
  // from the validation, because 1023 lies below 1024.
  struct Case {
    std::string name;
    std::string engine;
    std::string transport;
    int64_t health_port;
    int64_t dns_port;
    bool relative_engines;
    std::string text;
  } cases[] = {
      {"health port equal to DNS port", "mihomo", "", 20053, 20053, false, "invalid_profile"},
      {"DNS port 1023", "mihomo", "", 18080, 1023, false, "managed_startup_dns_prepare: failed"},
      {"sing-box over vless", "sing-box", "vless", 18080, 20053, false,
       "traffic_filter_unconfirmed"},
      {"a relative engine folder", "mihomo", "", 18080, 20053, true, "traffic_filter_unconfirmed"},
      {"a nimbar profile", "nimbar", "", 18080, 20053, false, "invalid_profile"},
  };
  for (const Case& c : cases) {
    profile::Profile p = ManagedProfile(c.engine, kDNSStartHealthURL);
    // An empty transport keeps the one ManagedProfile chose, which the filter endpoint must accept
    // for the DNS port case to get as far as the validation.
    if (!c.transport.empty()) p.Transport = c.transport;
    ManagedStart started = StartManagedProfileWithDNSRelay(
        Context::Background(), p, testing::Endpoint(), c.health_port, c.dns_port,
        c.relative_engines ? std::filesystem::path("engines") : dir_.path() / "engines",
        dir_.path() / "work", journal_, Binding(), Configuration());
    ASSERT_FALSE(started.error) << c.name;
    EXPECT_EQ(started.error.error().Text(), c.text) << c.name;
    EXPECT_EQ(engine_->starts, 0) << c.name;
  }
}

TEST_F(DNSStartTest, EachStartDrawsItsOwnIngressPassword) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    Result<std::string> p = newDNSIngressPassword();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 32u);
    // The alphabet is URL-safe base64 without the equals sign, so padding would fail here as well.
    EXPECT_EQ(
        p->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    // insert reports false for a value already in the set, so a repeated password fails the test.
    EXPECT_TRUE(seen.insert(*p).second);
  }
}

TEST_F(DNSStartTest, TheFilterProtocolFollowsEngineAndTransport) {
  struct Case {
    std::string engine, transport;
    int protocol;  // 0: refused
  } cases[] = {{"mihomo", "hysteria2", 17},      {"sing-box", "hysteria2", 17},
               {"mihomo", "xhttp-reality", 6},   {"nimbar", "direct", 6},
               {"sing-box", "xhttp-reality", 0}, {"mihomo", "vless", 0}};
  for (const Case& c : cases) {
    // Builds a valid mihomo profile first and then overrides both fields, which lets the table
    // hold pairs that are refused.
    profile::Profile p = ManagedProfile("mihomo", kDNSStartHealthURL);
    p.Engine = c.engine;
    p.Transport = c.transport;
    auto fe = managedFilterEndpoint(p, IPOf("10.1.2.3"), dir_.path());
    // A refusal is mapped to 0, a value no accepted pair yields, so one comparison covers both
    // outcomes.
    EXPECT_EQ(fe ? fe->protocol : 0, c.protocol) << c.engine << " " << c.transport;
  }
  // The profile is accepted elsewhere, so the loopback endpoint alone causes this refusal.
  EXPECT_FALSE(managedFilterEndpoint(ManagedProfile("mihomo", kDNSStartHealthURL),
                                     IPOf("127.0.0.1"), dir_.path()));
}

// The filter proves the engine's process by its image: the path is the one the engine runner
// starts, as this platform names executables.
TEST_F(DNSStartTest, TheFilterNamesTheEngineImageTheRunnerStarts) {
  for (const char* engine : {"mihomo", "sing-box"}) {
    profile::Profile p = ManagedProfile("mihomo", kDNSStartHealthURL);
    p.Engine = engine;
    p.Transport = "hysteria2";
    auto fe = managedFilterEndpoint(p, IPOf("10.1.2.3"), dir_.path());
    ASSERT_TRUE(fe) << engine;
    // Compares with the runner's own path function instead of a literal, so the test holds
    // whatever suffix the platform gives executables.
    EXPECT_EQ(fe->engine_path, engine::EngineExecutablePath(dir_.path(), engine)) << engine;
  }
}

TEST_F(DNSStartTest, ThePreparationRules) {
  // Limits are tested from both sides where possible: ports 1024 and 65535 pass, eight answers
  // pass and nine do not. The mode 1 case fails because Configuration() still carries its
  // admission callback.
  struct Case {
    std::string name;
    std::function<void(ManagedDNSRelayConfiguration&)> change;
    int64_t port = 20053;
    std::string text;  // empty: accepted
  } cases[] = {
      {"port 1024", [](auto&) {}, 1024, ""},
      {"port 65535", [](auto&) {}, 65535, ""},
      {"9 answers",
       [](auto& c) { c.Probe.Answers = std::vector<netaddr::Address>(9, IPOf("192.0.2.10")); },
       20053, "recovery_record_invalid"},
      {"8 answers",
       [](auto& c) { c.Probe.Answers = std::vector<netaddr::Address>(8, IPOf("192.0.2.10")); },
       20053, ""},
      {"an empty probe name", [](auto& c) { c.Probe.Name.clear(); }, 20053,
       "recovery_record_invalid"},
      {"policy mode 2", [](auto& c) { c.PolicyMode = 2; }, 20053, "recovery_record_invalid"},
      {"policy mode 1 with an admission", [](auto& c) { c.PolicyMode = 1; }, 20053,
       "recovery_record_invalid"},
  };
  for (const Case& c : cases) {
    // A fresh configuration per case keeps one change from reaching the next.
    ManagedDNSRelayConfiguration config = Configuration();
    c.change(config);
    Result<PreparedDNSRelay> prepared = Prepare(config, c.port);
    if (c.text.empty()) {
      EXPECT_TRUE(prepared) << c.name << ": " << prepared.error().Text();
    } else {
      // Asserts instead of expecting, since reading the error of a successful result on the
      // following line would be invalid.
      ASSERT_FALSE(prepared) << c.name;
      EXPECT_EQ(prepared.error().Text(), c.text) << c.name;
    }
  }

  Result<PreparedDNSRelay> prepared = Prepare(Configuration());
  ASSERT_TRUE(prepared);
  // Refers into prepared, which therefore has to stay alive and unmoved while apply is used.
  const ManagedDNSApplyConfiguration& apply = *prepared->binding.Apply;
  ASSERT_EQ(apply.Families.size(), 1u);
  EXPECT_EQ(apply.Families[0].Family, "ipv4");
  // The relay's loopback address is the one server, whatever DNS port the ingress uses.
  EXPECT_EQ(apply.Families[0].Servers, std::vector<netaddr::Address>{IPOf("127.0.0.1")});
  // Without native filtering and protection there is no system-level probe, and without a crash
  // guard journal no startup hook is installed.
  EXPECT_FALSE(prepared->deps.systemHealthCapable);
  EXPECT_FALSE(prepared->deps.beforeEngine);
  // The readiness is made only for this start's own relay.
  auto foreign =
      apply.ReadinessForScope({"tx-1", "0f8fad5b-d9cb-469f-a165-70867728950e", 50}, nullptr);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "recovery_record_invalid");

  // A binding that already carries an apply configuration.
  EXPECT_FALSE(Prepare(Configuration(), 20053, prepared->binding));
}

TEST_F(DNSStartTest, UnderPersistentProtectionTheHealthTargetIsPinnedToAPublicAddress) {
  ManagedDNSRelayConfiguration config = Protected();
  // This address passes the global unicast check and is caught by the separate test for private
  // ranges.
  config.HealthBootstrap = IPOf("10.1.2.3");
  Result<PreparedDNSRelay> private_health = Prepare(config);
  ASSERT_FALSE(private_health);
  EXPECT_EQ(private_health.error().Text(), "managed_probe_target_unavailable");
  // A public address is refused as well when it is the tunnel's own endpoint.
  config.HealthBootstrap = testing::Endpoint();
  EXPECT_EQ(Prepare(config).error().Text(), "managed_probe_target_unavailable");

  Result<PreparedDNSRelay> prepared = Prepare(Protected());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  // Native filtering and protection together turn the system probe on. The two hooks come from
  // binding the startup filter, and the journal in the binding is the one opened on
  // FilterJournalPath.
  EXPECT_TRUE(prepared->deps.systemHealthCapable);
  EXPECT_TRUE(prepared->deps.beforeEngine);
  EXPECT_TRUE(prepared->deps.afterRoutes);
  EXPECT_TRUE(prepared->binding.FilterJournal);
}

TEST_F(DNSStartTest, ADeadlineDuringTheHealthTargetStageCarriesThatStage) {
  Result<PreparedDNSRelay> prepared = Prepare(Protected());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  Result<ManagedDependencies> deps = prepareManagedDNSStop(
      Context::Background(), std::move(prepared->deps), journal_, prepared->binding);
  ASSERT_TRUE(deps) << deps.error().Text();
  // Must outlive the start below, because both the context and the stage hook refer to it.
  ManualClock clock;
  deps->stageEntered = [&clock](std::string_view stage) {
    // Moves the clock one second past the whole start budget on entering the stage, so the
    // deadline expires inside it and not before.
    if (stage == kStageResolveHealth) clock.Advance(kManagedStartBudget + std::chrono::seconds(1));
  };
  // The context runs on the manual clock, so the deadline passes without real waiting.
  ManagedStart started = startManagedProfile(
      Context::Background(clock), ManagedProfile("mihomo", kDNSStartHealthURL), testing::Endpoint(),
      18080, dir_.path() / "engines", dir_.path() / "work", journal_, *deps);
  ASSERT_FALSE(started.error);
  EXPECT_EQ(started.error.error().Text(), "managed_startup_resolve_health: deadline_exceeded");
  // The health target is resolved before the engine is started, so running out of time there
  // leaves the engine untouched.
  EXPECT_EQ(engine_->starts, 0);
}

TEST_F(DNSStartTest, TheNimbarStartersCheckTheirPortsFirst) {
  const profile::Profile nimbar = ManagedProfile("nimbar", kDNSStartHealthURL);
  // One port is out of range and the other cases cover the three pairs that could coincide; the
  // remaining ports in each case are valid.
  struct Case {
    std::string name;
    int64_t socks, health, dns;
  } cases[] = {
      {"SOCKS port 0", 0, 18080, 20053},
      {"SOCKS port equal to the DNS port", 20053, 18080, 20053},
      {"health port equal to the DNS port", 18081, 20053, 20053},
      {"SOCKS port equal to the health port", 18080, 18080, 20053},
  };
  for (const Case& c : cases) {
    // Refused by the starter's first check, before a password is drawn or the chain is built.
    ManagedStart relay = StartManagedNimbarProfileWithDNSRelay(
        Context::Background(), nimbar, testing::Endpoint(), c.socks, c.health, c.dns,
        dir_.path() / "engines", dir_.path() / "work", journal_, Binding(), Configuration());
    ASSERT_FALSE(relay.error) << c.name;
    EXPECT_EQ(relay.error.error().Text(), "invalid_profile") << c.name;
  }
  // The starter without a relay has no DNS port, so the SOCKS and health ports are the pair that
  // must differ.
  ManagedStart stop = StartManagedNimbarProfileWithDNSStop(
      Context::Background(), nimbar, testing::Endpoint(), 18080, 18080, dir_.path() / "engines",
      dir_.path() / "work", journal_, Binding());
  ASSERT_FALSE(stop.error);
  EXPECT_EQ(stop.error.error().Text(), "invalid_profile");
  // A preparation failure of the Nimbar starters carries no stage.
  ManagedDNSStopBinding unregistered = Binding();
  // The ports in this call are valid, so the start gets past the port check and is refused for the
  // unregistered session.
  unregistered.SessionID = "session-9";
  ManagedStart refused = StartManagedNimbarProfileWithDNSStop(
      Context::Background(), nimbar, testing::Endpoint(), 18080, 18081, dir_.path() / "engines",
      dir_.path() / "work", journal_, unregistered);
  ASSERT_FALSE(refused.error);
  EXPECT_EQ(refused.error.error().Text(), "recovery_record_invalid");
  EXPECT_EQ(ManagedStartupStage(refused.error.error()), "");
  EXPECT_EQ(engine_->starts, 0);
}

}  // namespace
}  // namespace vantora::managedtun
