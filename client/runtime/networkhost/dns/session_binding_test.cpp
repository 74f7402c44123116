// The session's DNS hooks against the system DNS mutator on the emulated machine, with the
// session's route journal and adapter intent in a folder of the test's own.
#include "client/runtime/networkhost/dns/session_binding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/dns/system_probe.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::networkhost::dns {
namespace {

using recovery::testing::kTunnelID;
using recovery::testing::kUplinkID;

// Has to agree in the seeded interface, the adapter intent, the DNS configurations and the scope,
// because the restore compares the last with the intent.
constexpr int64_t kSessionTunnelIndex = 12;
constexpr char kAdapter[] = "VNL0123456789";

// An IPv4 configuration of the tunnel adapter. The parsed addresses are dereferenced unchecked, so
// servers must be valid literals.
DNSConfiguration Tunnel(std::string_view origin, std::vector<std::string_view> servers = {}) {
  DNSConfiguration c{std::string(kTunnelID), kSessionTunnelIndex, std::string(kFamilyIPv4),
                     std::string(origin), {}};
  for (auto s : servers) c.Servers.push_back(*netaddr::Address::Parse(s));
  return c;
}

class SessionDNSBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::net_test::NetSeed()
                    .Interface({.index = 7, .guid = std::string(kUplinkID), .alias = "Ethernet"})
                    .Interface({.index = kSessionTunnelIndex, .guid = std::string(kTunnelID),
                                .alias = kAdapter})
                    .Apply(Context::Background()));
    // The intent starts with the alias alone; the checkpoint then adds the interface's id and
    // index, which the restore hook later compares with its scope.
    auto intent = recovery::beginAdapterIntent(routes_->Path(), kAdapter);
    ASSERT_TRUE(intent);
    inventory::InterfaceSnapshot row{.Index = kSessionTunnelIndex, .ID = std::string(kTunnelID),
                                     .Alias = kAdapter, .OperStatus = 1, .PnPState = "present"};
    ASSERT_TRUE(recovery::checkpointAdapterIntent(Context::Background(), routes_->Path(), *intent, row));
    // This record's id is the transaction id that Scope() and Takeover() use.
    ASSERT_TRUE(routes_->Begin(recovery::testing::ProfileRecord()));
    SetNameServer("192.168.1.1");
  }

  // Writes the registry directly, past the mutator, so a test decides what the machine holds
  // independently of the code under test.
  void SetNameServer(std::string_view value) {
    auto key = platform::CreateKey(platform::Hive::kLocalMachine,
                                   dnsInterfaceKeyPath(Tunnel(kOriginAutomatic)));
    ASSERT_TRUE(key);
    ASSERT_TRUE(platform::SetValue(key->key, "NameServer", platform::RegValue::Sz(value)));
  }
  std::string NameServer() {
    auto key = platform::OpenKey(platform::Hive::kLocalMachine,
                                 dnsInterfaceKeyPath(Tunnel(kOriginAutomatic)));
    // Failures come back as text, so a comparison with the expected address fails and shows the
    // reason.
    if (!key) return "<no key>";
    auto value = platform::QueryValue(*key, "NameServer");
    return value ? value->AsString().value_or("<not text>") : "<no value>";
  }
  // The session's applied takeover: 192.168.1.1 before, 127.0.0.1 live.
  void Takeover() {
    DNSRecoveryRecord record{2, recovery::testing::ProfileRecord().id,
                             {Tunnel(kOriginStatic, {"192.168.1.1"}),
                              Tunnel(kOriginStatic, {"127.0.0.1"})},
                             std::string(kStageApplied)};
    // The journal is begun at the intent stage, loaded, and marked applied, and only then does the
    // live value change. This is the order of a real takeover: the old servers are on record
    // before they are replaced.
    ASSERT_TRUE(dns4_->Begin(DNSRecoveryRecord{record.Schema, record.ID, record.Plan,
                                               std::string(kStageIntent)}));
    ASSERT_TRUE(dns4_->MarkApplied(Context::Background(), *(*dns4_->Load())));
    SetNameServer("127.0.0.1");
  }

  // acquireCleanup and restoreDNS stay empty because the binder refuses a record that has them.
  // clearIntent counts its calls, so a test can tell whether the wrapper let one through.
  TunnelResources Hooks() {
    TunnelResources r;
    r.closeRoutes = [](const Context&) { return OkStatus(); };
    r.stopEngine = [](const Context&) { return OkStatus(); };
    r.adapterGone = [](const Context&) { return OkStatus(); };
    r.clearIntent = [this] {
      ++intent_clears_;
      return OkStatus();
    };
    r.health = [](const Context&) { return OkStatus(); };
    return r;
  }
  Result<TunnelResources> Bind(DNSRecoveryScope scope, std::vector<InactiveDNSReader> readers = {}) {
    // One target only; the IPv6 family is not part of these sessions.
    return bindSessionDNSRecovery(Hooks(), lifecycle_, "session-1", routes_, scope,
                                  {{std::string(kFamilyIPv4), dns4_, mutator_}}, readers);
  }
  DNSRecoveryScope Scope() const {
    return {recovery::testing::ProfileRecord().id, std::string(kTunnelID), kSessionTunnelIndex};
  }

  platform::machine_test::TempMachineRoot root_;
  // Declared before the two journals because members are initialised in order of declaration and
  // both journals take their paths from it.
  fs::TestTempDir dir_;
  std::shared_ptr<recovery::RecoveryJournal> routes_ =
      recovery::RecoveryJournal::New(dir_ / "network.recovery.json").value();
  std::shared_ptr<DNSRecoveryJournal> dns4_ =
      *NewDNSRecoveryJournal(dir_ / std::string(kIPv4JournalName));
  std::shared_ptr<SystemDNSMutator> mutator_ = std::make_shared<SystemDNSMutator>();
  std::shared_ptr<ownership::NetworkLifecycle> lifecycle_ = ownership::NewNetworkLifecycle();
  int intent_clears_ = 0;
  Context ctx_ = Context::Background();
};

TEST_F(SessionDNSBindingTest, TheRestoreGivesTheSessionsServersBackBeforeTheIntentGoes) {
  auto hooks = Bind(Scope());
  ASSERT_TRUE(hooks);
  // Nothing journaled: nothing to undo, and the route journal is not even read.
  std::ofstream(routes_->Path(), std::ios::trunc) << "not a journal";
  // Passes although the route file is unreadable as a journal, which shows that the check for
  // pending DNS comes first.
  EXPECT_TRUE(hooks->restoreDNS(ctx_));
  std::filesystem::remove(routes_->Path());
  ASSERT_TRUE(routes_->Begin(recovery::testing::ProfileRecord()));

  Takeover();
  // While the DNS journal is there the wrapper refuses with pending and does not reach the
  // original hook, so the count stays 0.
  EXPECT_TRUE(hooks->clearIntent().error().Is(journal::ErrRecoveryPending));
  EXPECT_EQ(intent_clears_, 0);
  ASSERT_TRUE(hooks->restoreDNS(ctx_));
  EXPECT_EQ(NameServer(), "192.168.1.1");
  // The restore removes the journal file, which is what lets clearIntent pass on the next line.
  EXPECT_FALSE(std::filesystem::exists(dns4_->Path()));
  EXPECT_TRUE(hooks->clearIntent());
  EXPECT_EQ(intent_clears_, 1);
}

TEST_F(SessionDNSBindingTest, OnlyTheSessionsOwnScopeIsRestored) {
  DNSRecoveryScope upper = Scope();
  upper.InterfaceID = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  DNSRecoveryScope other_index = Scope();
  // Index 13 makes a well-formed scope, so binding succeeds. The mismatch with the intent's 12
  // only shows when the restore runs.
  other_index.InterfaceIndex = 13;
  // A scope whose id is in capitals is not a valid scope to bind; the intent's id may differ
  // in case, which the route journal's shape settles: the lower-case scope binds.
  EXPECT_FALSE(Bind(upper));
  auto hooks = Bind(other_index);
  ASSERT_TRUE(hooks);
  Takeover();
  EXPECT_TRUE(hooks->restoreDNS(ctx_).error().Is(ErrDNSOwnershipConflict));
  // A refusal leaves both the live servers and the journal alone, so the rightful session can
  // still restore them.
  EXPECT_EQ(NameServer(), "127.0.0.1");
  EXPECT_TRUE(std::filesystem::exists(dns4_->Path()));
}

TEST_F(SessionDNSBindingTest, AGoneAdapterIsRetiredOnlyWhileItsJournalsStayPut) {
  Takeover();
  int observations = 0;
  InactiveDNSReader gone = [&](const Context&, const DNSConfiguration&)
      -> Result<InactiveDNSSnapshot> {
    // The rewrite happens inside an observation, after the hook has kept its copies of the route
    // and intent. The next guarded read finds a record with another id and stops.
    if (++observations == 2) {
      // The route journal is written again between the check and the retirement's read.
      std::filesystem::remove(routes_->Path());
      EXPECT_TRUE(routes_->Begin(recovery::testing::ProfileRecord("tx-rewritten")));
    }
    // Claims that the adapter is gone and that the servers from before the takeover are
    // configured, so it is the changed route record that makes the retirement fail.
    return InactiveDNSSnapshot{.InterfaceAbsent = true, .ConfigurationPresent = true,
                               .Configuration = Tunnel(kOriginStatic, {"192.168.1.1"})};
  };
  auto hooks = Bind(Scope(), {gone});
  ASSERT_TRUE(hooks);
  EXPECT_TRUE(hooks->restoreDNS(ctx_).error().Is(journal::ErrRecoveryStale));
  // The DNS journal outlives the stale attempt, so what was changed is still on record.
  EXPECT_TRUE(std::filesystem::exists(dns4_->Path()));
  // At most one reader is accepted, whatever the two would say.
  EXPECT_FALSE(Bind(Scope(), {gone, gone}));
}

TEST_F(SessionDNSBindingTest, TheCleanupTurnBelongsToTheSessionAlone) {
  auto hooks = Bind(Scope());
  ASSERT_TRUE(hooks);
  auto connect = lifecycle_->Begin(ctx_, ownership::kLifecycleConnect);
  ASSERT_TRUE(connect);
  // Makes session-2 the active one, while the hooks were bound for session-1.
  ASSERT_TRUE((*connect)->RegisterSession("session-2"));
  (*connect)->Release();
  auto cleanup = hooks->acquireCleanup(ctx_);
  ASSERT_FALSE(cleanup);
  EXPECT_TRUE(cleanup.error().Is(journal::ErrRecoveryIDMismatch));
  // The token went back at once: another turn gets it without waiting.
  ScopedContext bounded = WithTimeout(ctx_, std::chrono::seconds(30));
  // The limit turns a lease that was never given back into a failed test instead of one that
  // hangs.
  auto stop = lifecycle_->Begin(bounded.ctx, ownership::kLifecycleStop);
  ASSERT_TRUE(stop);
  ASSERT_TRUE((*stop)->ConfirmStopped("session-2"));
  (*stop)->Release();
}

TEST_F(SessionDNSBindingTest, RestoreWaitsForEveryProbeOfTheSession) {
  auto bound = Bind(Scope());
  ASSERT_TRUE(bound);
  TunnelResources hooks = *bound;
  const DNSResolverProbe probe{"probe.test", {*netaddr::Address::Parse("192.0.2.1")}};
  bool outstanding = true;
  SystemDNSRetiredFunc retired = [&](const Context&, const DNSRecoveryScope& scope) -> Status {
    // Refuses only for this session's transaction id, as long as the flag is set.
    if (outstanding && scope.TransactionID == Scope().TransactionID) return ErrSystemDNSProbe;
    return OkStatus();
  };
  int queries = 0;
  SystemDNSQueryFunc query = [&](const Context&, const DNSRecoveryScope&,
                                 const DNSResolverProbe&) -> Status {
    ++queries;
    return OkStatus();
  };
  ASSERT_TRUE(bindCommittedSystemDNSHealth(&hooks, Scope(), query, retired, probe));
  // One run of the health hook makes exactly one query between its two ownership checks.
  EXPECT_TRUE(hooks.systemHealth(ctx_));
  EXPECT_EQ(queries, 1);
  // Refused because the first call has set systemHealth; nothing is wrapped a second time.
  EXPECT_FALSE(bindCommittedSystemDNSHealth(&hooks, Scope(), query, retired, probe))
      << "bound once";

  Takeover();
  // The callback answered with a probe error, but the caller gets not ready, since the guard
  // replaces whatever the callback returned.
  EXPECT_TRUE(hooks.restoreDNS(ctx_).error().Is(ErrDNSResolverNotReady));
  EXPECT_EQ(NameServer(), "127.0.0.1") << "untouched while a probe is outstanding";
  outstanding = false;
  // The same hook works on a later call: a refused restore does not use up the inner hook, so the
  // cleanup can try again.
  EXPECT_TRUE(hooks.restoreDNS(ctx_));
  EXPECT_EQ(NameServer(), "192.168.1.1");

  // A fault inside the health check is a refusal, not a crash.
  auto faulty = bindSystemDNSHealth(
      Scope(), [](const Context&) -> Status { throw std::runtime_error("boom"); }, query, probe);
  // Binding succeeds because the ownership hook is not run at that point; the exception comes on
  // the next line, when the check is called, and is turned into not ready.
  ASSERT_TRUE(faulty);
  EXPECT_TRUE((*faulty)(ctx_).error().Is(ErrDNSResolverNotReady));
}

}  // namespace
}  // namespace vantora::networkhost::dns
