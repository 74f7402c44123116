// The managed egress filter on the emulated filtering platform of a private machine root: what it
// installs (and what the engine then decides for real connect attempts), its re-checks, its
// journal, and the guard-mode start-up permit over an installed crash guard.
#include "client/runtime/networkhost/egress/managed_filter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/coordinator/filter_absence.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/platform/wfp/test_support.h"

namespace vantora::networkhost::egress {
namespace {

using crashguard::ErrTrafficFilterUnconfirmed;
using platform::wfp_test::ClassifyWfp;
using platform::wfp_test::DumpWfp;
using platform::wfp_test::WfpConnectAttempt;

// SeedNet gives the fake adapter this GUID and Scope() repeats it. Start resolves the tunnel by
// index and GUID together, so a test that changes one of the two no longer names the seeded
// adapter.
constexpr std::string_view kTunnelGuid = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr int64_t kTunnelIndex = 12;
constexpr uint16_t kEndpointPort = 443;

// Dereferences the parse result unchecked, so it suits only literals known to be valid addresses.
netaddr::Address Addr(std::string_view text) { return *netaddr::Address::Parse(text); }

// False for a success as well as for a different error, so EXPECT_TRUE(Is(...)) also fails when a
// call that should be refused goes through.
bool Is(const Status& status, const Error& expected) {
  return !status && status.error().Is(expected);
}

// A child process of the same program that waits until it is let go: an engine restarted under
// the same path with a new process id.
class SameProgramChild {
 public:
  // Forks without an exec, so the child keeps this program's image path while having its own
  // process id and creation time. That is the difference an engine identity check has to notice
  // when paths are equal.
  SameProgramChild() {
    if (::pipe(hold_) != 0) return;
    pid_ = ::fork();
    // The child drops its copy of the write end first. If it kept it, the pipe would never reach
    // end of file and the read below would block forever, even after the parent closed its end.
    if (pid_ == 0) {
      ::close(hold_[1]);
      char never;
      // Nothing is ever written to the pipe: read returns 0 once the parent closes its end, and a
      // negative result, such as an interrupted call, is retried. The child then leaves through
      // _exit, so it runs none of the test program's exit handlers.
      while (::read(hold_[0], &never, 1) < 0) {
      }
      ::_exit(0);
    }
    ::close(hold_[0]);
  }
  // Closing the write end is what lets the child go, so it must come before waitpid; in the
  // opposite order both processes would wait for each other.
  ~SameProgramChild() {
    ::close(hold_[1]);
    // The check matters for a failed pipe or fork, where pid_ is still -1: waitpid(-1) would wait
    // for whichever child the test program has.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  platform::ProcessId pid() const { return pid_; }

 private:
  int hold_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Fixture in which the test process itself plays the engine: its own image path and process id go
// into the options, so the identity check meets a live process that really runs that path. Members
// are constructed before SetUp runs, so the machine root and the temporary folder exist before the
// adapter is seeded.
class EgressFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nlohmann::json seed = {
        {"interfaces",
         {{{"index", kTunnelIndex}, {"name", "vnltest"}, {"guid", std::string(kTunnelGuid)}}}}};
    ASSERT_TRUE(platform::SeedNet(ctx_, seed));
    // The seed gives no LUID, so it is read back from the interface table. Connect attempts need
    // it to claim that they leave through the tunnel adapter.
    Result<platform::InterfaceRow> row = platform::InterfaceByIndex(ctx_, kTunnelIndex);
    ASSERT_TRUE(row);
    tunnel_luid_ = row->luid;
    Result<platform::ProcessHandle> self = platform::OpenProcess(platform::CurrentProcessId());
    ASSERT_TRUE(self);
    Result<std::filesystem::path> image = self->ImagePath();
    ASSERT_TRUE(image);
    engine_path_ = *image;
    engine_pid_ = platform::CurrentProcessId();
  }

  // A valid own-mode set: guard_journal and owner stay empty. Tests change single fields of it, so
  // a refusal can be put down to the changed field.
  ManagedFilterOptions Options() {
    ManagedFilterOptions options;
    options.engine_path = engine_path_;
    options.endpoint = Addr("203.0.113.7");
    options.port = kEndpointPort;
    options.protocol = 6;
    // Reads the fixture's fields at each call rather than copying them, so a test can change
    // running_ or engine_pid_ after construction and the filter sees it at its next query.
    options.state = [this] { return EngineProcess{running_, engine_pid_}; };
    options.journal_path = JournalPath();
    return options;
  }

  // Returns null after recording the failure, so callers assert on the pointer before using it.
  // The error text is evaluated only when the expectation fails, when an error does exist.
  std::shared_ptr<ManagedWFPFilter> NewFilter(ManagedFilterOptions options) {
    Result<std::shared_ptr<ManagedWFPFilter>> made = newManagedWFPFilter(std::move(options));
    EXPECT_TRUE(made) << made.error().Text();
    return made ? *made : nullptr;
  }

  std::filesystem::path JournalPath() const {
    return dir_.path() / filter::kEgressJournalName;
  }

  filter::EgressScope Scope() const {
    return {"tx-0123456789abcdef0123456789abcdef", std::string(kTunnelGuid), kTunnelIndex};
  }

  // A failed dump yields an empty store but also records a test failure, so a check that nothing
  // is installed cannot pass merely because the read failed.
  platform::wfp_test::WfpDump Store() {
    Result<platform::wfp_test::WfpDump> dump = DumpWfp();
    EXPECT_TRUE(dump);
    return dump ? *dump : platform::wfp_test::WfpDump{};
  }

  // Gives false both for a block and for a failed classification; the expectation inside keeps the
  // second from counting as a block in the tests that expect one.
  bool Permitted(WfpConnectAttempt attempt) {
    Result<platform::wfp_test::WfpVerdict> verdict = ClassifyWfp(attempt);
    EXPECT_TRUE(verdict);
    return verdict && verdict->permitted;
  }

  Context ctx_ = Context::Background();
  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  std::filesystem::path engine_path_;
  platform::ProcessId engine_pid_ = 0;
  // Tests that need a stopped engine clear this before Start; construction does not look at it.
  bool running_ = true;
  uint64_t tunnel_luid_ = 0;
};

// Each case takes fresh valid options and changes one thing. The endpoint cases cover the address
// kinds that are not global unicast IPv4, and ports 53 and 5355 are the first and last entries of
// kRestrictedPorts.
TEST_F(EgressFilterTest, ConstructionRefusesUnsafeEndpointsAndPaths) {
  struct Case {
    const char* name;
    std::function<void(ManagedFilterOptions&)> change;
    Error want;
  };
  const std::vector<Case> cases = {
      {"relative engine", [](auto& o) { o.engine_path = "engines/core"; },
       ErrTrafficFilterUnconfirmed},
      {"no state", [](auto& o) { o.state = nullptr; }, ErrTrafficFilterUnconfirmed},
      {"loopback", [](auto& o) { o.endpoint = Addr("127.0.0.1"); }, ErrTrafficFilterUnconfirmed},
      {"ipv6", [](auto& o) { o.endpoint = Addr("2001:db8::1"); }, ErrTrafficFilterUnconfirmed},
      {"multicast", [](auto& o) { o.endpoint = Addr("224.0.0.9"); }, ErrTrafficFilterUnconfirmed},
      {"broadcast", [](auto& o) { o.endpoint = Addr("255.255.255.255"); },
       ErrTrafficFilterUnconfirmed},
      {"port 0", [](auto& o) { o.port = 0; }, ErrTrafficFilterUnconfirmed},
      {"dns port", [](auto& o) { o.port = 53; }, ErrTrafficFilterUnconfirmed},
      {"llmnr port", [](auto& o) { o.port = 5355; }, ErrTrafficFilterUnconfirmed},
      {"protocol", [](auto& o) { o.protocol = 1; }, ErrTrafficFilterUnconfirmed},
      {"relative journal", [](auto& o) { o.journal_path = "filter.json"; },
       journal::ErrRecoveryInvalid},
      {"guard journal without lease",
       [this](auto& o) {
         // The owner stays empty, and that is what is refused. The guard journal gets a path of
         // its own because sharing the filter journal's path gives the same error and would hide
         // which rule fired.
         o.guard_journal =
             std::move(*crashguard::CrashGuardJournal::Open(dir_.path() / "guard.json"));
       },
       journal::ErrRecoveryInvalid},
  };
  for (const Case& c : cases) {
    ManagedFilterOptions options = Options();
    c.change(options);
    Result<std::shared_ptr<ManagedWFPFilter>> made = newManagedWFPFilter(std::move(options));
    ASSERT_FALSE(made) << c.name;
    EXPECT_TRUE(made.error().Is(c.want)) << c.name << ": " << made.error().Text();
  }
}

// Checks the own-mode rule set twice: by its stored form, and by the verdicts it produces for
// connect attempts. The verdicts follow from the weights: restrictions 240, loopback 200, endpoint
// 120, DHCP 110, tunnel 100 and the block-all 1, where the heaviest matching rule decides.
TEST_F(EgressFilterTest, OwnModeInstallsTheRuleSetAndConfinesConnections) {
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(Options());
  ASSERT_TRUE(filter);
  Status started = filter->Start(ctx_, Scope());
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE(filter->Verify(ctx_, Scope()));

  // Kept as a baseline too: the refused second Start further down is compared with this whole
  // dump.
  const platform::wfp_test::WfpDump dump = Store();
  ASSERT_EQ(dump.providers.size(), 1u);
  EXPECT_EQ(dump.providers[0].name, kOwnedEgressName);
  ASSERT_EQ(dump.sublayers.size(), 1u);
  EXPECT_EQ(dump.sublayers[0].weight, kOwnedEgressSublayerWeight);
  // The 27 are 2 loopback permits, 1 tunnel, 1 endpoint, 1 DHCP, 20 restrictions (2 families x 2
  // protocols x 5 ports) and 2 block-alls.
  ASSERT_EQ(dump.filters.size(), kOwnModeRuleCount);
  std::vector<std::string> names;
  // A set drops duplicates, so its size equals the rule count only if no two rules share a key.
  std::set<platform::WfpGuid> keys;
  for (const platform::WfpFilter& rule : dump.filters) {
    names.push_back(rule.name);
    keys.insert(rule.key);
    EXPECT_EQ(rule.provider, dump.providers[0].key);
    EXPECT_EQ(rule.sublayer, dump.sublayers[0].key);
    // The second condition of a restriction holds the port; the size test guards that index for
    // rules with fewer conditions. Only the IPv4 port 53 restrictions, one each for TCP and UDP,
    // carry a third condition, the loopback exception that leaves the relay reachable.
    const bool v4_dns = rule.name == kRuleDNSRestriction &&
                        rule.layer == platform::kWfpLayerAleAuthConnectV4 &&
                        rule.conditions.size() > 1 && rule.conditions[1].value == 53;
    if (rule.name == kRuleDNSRestriction) {
      EXPECT_EQ(rule.conditions.size(), v4_dns ? 3u : 2u);
    }
  }
  EXPECT_EQ(keys.size(), kOwnModeRuleCount);
  // Install order puts the loopback pair at 0 and 1, the single permits at 2 to 4, the twenty
  // restrictions at 5 to 24 and the block-all pair at 25 and 26.
  EXPECT_EQ(names[0], kRuleLoopback);
  EXPECT_EQ(names[2], kRuleOwnedTunnel);
  EXPECT_EQ(names[3], kRulePinnedEndpoint);
  EXPECT_EQ(names[4], kRuleDHCP);
  EXPECT_EQ(names[25], kRuleOutsideDenied);

  // The intent journal names the installed objects.
  std::optional<filter::TrafficFilterRecoveryRecord> record = filter->record();
  ASSERT_TRUE(record);
  // Own mode records "dynamic"; a filter laid over the crash guard records "dynamic_overlay", and
  // the DNS barrier accepts only the latter.
  EXPECT_EQ(record->mode, "dynamic");
  EXPECT_EQ(record->rules.size(), kOwnModeRuleCount);
  EXPECT_TRUE(std::filesystem::exists(JournalPath()));

  const std::string engine = engine_path_.string();
  // Leaves the adapter, the local port and the loopback flag at their defaults; each attempt below
  // sets just those its rule depends on.
  const auto v4 = [](std::string app, std::string_view to, uint16_t port, uint8_t protocol = 6) {
    WfpConnectAttempt a;
    a.app_path = std::move(app);
    a.remote = Addr(to);
    a.remote_port = port;
    a.protocol = protocol;
    return a;
  };
  // The loopback permit alone would not be enough, since a restriction (240) outweighs it (200).
  // The attempt passes because the loopback exception keeps the IPv4 port 53 restriction from
  // matching.
  WfpConnectAttempt relay = v4("/usr/bin/other", "127.0.0.1", 53);
  relay.loopback = true;
  EXPECT_TRUE(Permitted(relay));
  // Port 53 through the tunnel itself: the tunnel permit matches with 100, but the restriction
  // matches with 240 and wins.
  WfpConnectAttempt tunnel_dns = v4("/usr/bin/other", "198.18.97.2", 53, 17);
  tunnel_dns.local_luid = tunnel_luid_;
  EXPECT_FALSE(Permitted(tunnel_dns));
  // The IPv6 restriction on port 53 has no loopback exception, so 240 beats the loopback permit's
  // 200 and DNS to ::1 is blocked.
  WfpConnectAttempt v6_loop_dns;
  v6_loop_dns.layer = platform::kWfpLayerAleAuthConnectV6;
  v6_loop_dns.remote = Addr("::1");
  v6_loop_dns.remote_port = 53;
  v6_loop_dns.loopback = true;
  EXPECT_FALSE(Permitted(v6_loop_dns));
  // Port 443 meets no restriction, so the tunnel permit (100) beats the block-all (1) for a
  // program that is not the engine.
  WfpConnectAttempt tunnel_web = v4("/usr/bin/other", "198.51.100.1", 443);
  tunnel_web.local_luid = tunnel_luid_;
  EXPECT_TRUE(Permitted(tunnel_web));
  // UDP from port 68 to port 67 at the broadcast address, on an adapter that is not the tunnel.
  // The tunnel permit cannot match, so this passes on the DHCP permit alone.
  WfpConnectAttempt dhcp = v4("/usr/bin/other", "255.255.255.255", 67, 17);
  dhcp.local_port = 68;
  dhcp.local_luid = 999;
  EXPECT_TRUE(Permitted(dhcp));
  // Outside the tunnel, the engine passes on the pinned endpoint permit (120 against 1). The next
  // attempt differs from it only in the program and falls to the block-all.
  WfpConnectAttempt own_way = v4(engine, "203.0.113.7", kEndpointPort);
  own_way.local_luid = 999;
  EXPECT_TRUE(Permitted(own_way));
  WfpConnectAttempt other_way = v4("/usr/bin/other", "203.0.113.7", kEndpointPort);
  other_way.local_luid = 999;
  EXPECT_FALSE(Permitted(other_way));
  // No loopback flag and no tunnel permit for IPv6, so only the block-all is left to match.
  WfpConnectAttempt v6_out;
  v6_out.layer = platform::kWfpLayerAleAuthConnectV6;
  v6_out.remote = Addr("2001:db8::1");
  v6_out.remote_port = 443;
  EXPECT_FALSE(Permitted(v6_out));

  // A second start changes nothing.
  EXPECT_TRUE(Is(filter->Start(ctx_, Scope()), ErrTrafficFilterUnconfirmed));
  // Compares keys as well as counts, so a refused Start that had reinstalled the same rules under
  // fresh keys would be noticed.
  EXPECT_EQ(Store(), dump);

  ASSERT_TRUE(filter->Close(ctx_));
  EXPECT_TRUE(Store().filters.empty());
  EXPECT_TRUE(Store().providers.empty());
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
  // The start-up stage and the DNS activation both close it.
  EXPECT_TRUE(filter->Close(ctx_));
}

// Makes one change at a time and, where it can be undone, undoes it and expects Verify to pass
// again. Without that second check a later refusal could stem from an earlier change.
TEST_F(EgressFilterTest, VerifyFailsOnEveryChangeItMustSee) {
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(Options());
  ASSERT_TRUE(filter && filter->Start(ctx_, Scope()));
  // Taken while the filter's own sublayer is the only one in the store; the foreign sublayer added
  // below would make index 0 ambiguous.
  const platform::WfpGuid sublayer = Store().sublayers.at(0).key;

  // Index 13 has no seeded adapter and differs from the scope the filter was started with.
  filter::EgressScope renumbered = Scope();
  renumbered.interface_index = 13;
  EXPECT_TRUE(Is(filter->Verify(ctx_, renumbered), ErrTrafficFilterUnconfirmed));

  // A rule of another provider in another sublayer does not matter.
  auto session = platform::WfpSession::Open({});
  ASSERT_TRUE(session);
  platform::WfpSublayer foreign;
  foreign.key = crashguard::testing::ForeignKey(1);
  foreign.name = "foreign";
  foreign.weight = 10;
  foreign.flags = platform::kWfpFlagPersistent;
  ASSERT_TRUE((*session)->AddSublayer(foreign));
  ASSERT_TRUE((*session)->AddFilter(crashguard::testing::ForeignFilter(
      2, foreign.key, platform::kWfpActionPermit)));
  EXPECT_TRUE(filter->Verify(ctx_, Scope()));

  // A foreign rule inside the filter's sublayer does.
  platform::WfpFilter intruder =
      crashguard::testing::ForeignFilter(3, sublayer, platform::kWfpActionPermit);
  // The intruder goes into a dynamic session and into the filter's own dynamic sublayer, and a
  // rule that lives no longer than those cannot be marked persistent.
  intruder.flags = 0;
  auto dynamic = platform::WfpSession::Open({.name = "intruder", .dynamic = true});
  ASSERT_TRUE(dynamic);
  ASSERT_TRUE((*dynamic)->AddFilter(intruder));
  EXPECT_TRUE(Is(filter->Verify(ctx_, Scope()), ErrTrafficFilterUnconfirmed));
  // Closing a dynamic session removes its objects, which takes the intruder out again without
  // touching the filter's rules.
  ASSERT_TRUE((*dynamic)->Close());
  EXPECT_TRUE(filter->Verify(ctx_, Scope()));

  // The engine restarted under the same program: the rules are untouched, the process is not.
  {
    // The child has to stay alive during Verify. It runs the same path and has not exited, so the
    // refusal must come from its being a different process from the one seen at Start.
    SameProgramChild child;
    ASSERT_GT(child.pid(), 0);
    const platform::ProcessId first = engine_pid_;
    engine_pid_ = child.pid();
    EXPECT_TRUE(Is(filter->Verify(ctx_, Scope()), ErrTrafficFilterUnconfirmed));
    engine_pid_ = first;
  }
  EXPECT_TRUE(filter->Verify(ctx_, Scope()));

  // The journal removed under it.
  const std::string saved = [&] {
    // Saves the exact bytes, so the journal can be put back unchanged after the removal test.
    std::ifstream in(JournalPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::filesystem::remove(JournalPath());
  // A missing journal is reported as stale recovery state, not as an unconfirmed filter, although
  // the installed rules are still intact.
  EXPECT_TRUE(Is(filter->Verify(ctx_, Scope()), journal::ErrRecoveryStale));
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before Verify reads it.
  std::ofstream(JournalPath()) << saved;
  EXPECT_TRUE(filter->Verify(ctx_, Scope()));
  EXPECT_TRUE(filter->Close(ctx_));
}

// Covers two refusals that must leave the store as it was: a scope whose GUID does not belong to
// the adapter at its index, and a Start while another filter's intent is still journalled.
TEST_F(EgressFilterTest, StartRefusesAnotherAdapterOrAPendingIntentWithoutInstalling) {
  filter::EgressScope wrong = Scope();
  wrong.interface_id = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(Options());
  ASSERT_TRUE(filter);
  EXPECT_TRUE(Is(filter->Start(ctx_, wrong), ErrTrafficFilterUnconfirmed));
  // The adapter is checked before the intent is written, so this refusal leaves no journal for
  // recovery to deal with.
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
  EXPECT_TRUE(Store().filters.empty());
  // Nothing was written, no session opened: the close is a no-op.
  EXPECT_TRUE(filter->Close(ctx_));

  std::shared_ptr<ManagedWFPFilter> first = NewFilter(Options());
  ASSERT_TRUE(first && first->Start(ctx_, Scope()));
  const size_t installed = Store().filters.size();
  // Shares the first filter's journal path. Construction succeeds because it touches nothing;
  // Start then finds the first filter's intent and must not overwrite it, or recovery would lose
  // the names of the installed rules.
  std::shared_ptr<ManagedWFPFilter> second = NewFilter(Options());
  ASSERT_TRUE(second);
  EXPECT_TRUE(Is(second->Start(ctx_, Scope()), journal::ErrRecoveryPending));
  EXPECT_EQ(Store().filters.size(), installed);
  EXPECT_TRUE(first->Close(ctx_));
}

// The engine's state is asked for at Start, so the filter can be built before the engine runs, and
// the refusal comes before the intent is written.
TEST_F(EgressFilterTest, EngineNotRunningIsRefused) {
  running_ = false;
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(Options());
  ASSERT_TRUE(filter);
  EXPECT_TRUE(Is(filter->Start(ctx_, Scope()), ErrTrafficFilterUnconfirmed));
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
}

TEST_F(EgressFilterTest, CloseWithAnEndedContextChangesNothingAndALaterCloseRetires) {
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(Options());
  ASSERT_TRUE(filter && filter->Start(ctx_, Scope()));
  ScopedContext ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  // A refused close must neither remove rules nor count as the filter's close: the rules stay at
  // 27, and the next call with a live context still does the full work.
  EXPECT_FALSE(filter->Close(ended.ctx));
  EXPECT_EQ(Store().filters.size(), kOwnModeRuleCount);
  EXPECT_TRUE(filter->Close(ctx_));
  EXPECT_TRUE(Store().filters.empty());
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
}

TEST_F(EgressFilterTest, BootstrapNeedsACrashGuardJournal) {
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(Options());
  ASSERT_TRUE(filter);
  // Options() gives no crash guard journal, so there is no guard sublayer in which a start-up
  // permit could be laid.
  EXPECT_TRUE(Is(filter->prepareBootstrap(ctx_), ErrTrafficFilterUnconfirmed));
  // The wrapper verifies only: a filter the start-up has not started fails and installs nothing.
  std::shared_ptr<ManagedTrafficFilter> promoted = promotedTrafficFilter(filter);
  EXPECT_TRUE(Is(promoted->Start(ctx_, Scope()), ErrTrafficFilterUnconfirmed));
  EXPECT_TRUE(Store().filters.empty());
}

// Guard mode over an installed crash guard, under the network owner lease.
class GuardModeTest : public EgressFilterTest {
 protected:
  void SetUp() override {
    EgressFilterTest::SetUp();
    ASSERT_TRUE(data_.Take());
    Result<std::unique_ptr<crashguard::CrashGuardJournal>> journal =
        crashguard::CrashGuardJournal::Open(data_.path() / crashguard::kCrashGuardJournalName);
    ASSERT_TRUE(journal);
    guard_journal_ = std::move(*journal);
  }

  // The record is written before the objects it names are installed, and both steps use the same
  // GoodRecord, so the guard's journal and the live state agree. Skipping the second step gives a
  // guard that is recorded but absent.
  void InstallGuard() {
    ASSERT_TRUE(guard_journal_->WriteIntent(crashguard::testing::GoodRecord()));
    ASSERT_TRUE(crashguard::NewNativeCrashGuardBackend()->InstallAtomic(
        ctx_, crashguard::testing::GoodRecord()));
  }

  // Guard mode needs both fields: a guard journal without the owner lease is refused at
  // construction.
  ManagedFilterOptions GuardOptions() {
    ManagedFilterOptions options = Options();
    options.guard_journal = guard_journal_;
    options.owner = data_.lease();
    return options;
  }

  // Lists only the rules in the guard's sublayer. The guard itself accounts for four, a loopback
  // permit and a block-all at both layers, so the tests expect 4 for the guard alone, 5 with the
  // start-up permit and 27 with the overlay.
  std::vector<std::string> GuardSublayerNames() {
    const platform::WfpGuid guard_sublayer =
        *platform::ParseWfpGuid(crashguard::testing::GoodRecord().sublayer);
    std::vector<std::string> names;
    for (const platform::WfpFilter& rule : Store().filters) {
      if (rule.sublayer == guard_sublayer) names.push_back(rule.name);
    }
    return names;
  }

  crashguard::testing::LeasedDataFolder data_;
  std::shared_ptr<crashguard::CrashGuardJournal> guard_journal_;
};

TEST_F(GuardModeTest, BootstrapPermitIsReplacedByTheOverlayInOneCommit) {
  InstallGuard();
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(GuardOptions());
  ASSERT_TRUE(filter);
  Status prepared = filter->prepareBootstrap(ctx_);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  std::vector<std::string> names = GuardSublayerNames();
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(std::count(names.begin(), names.end(), kStartupEndpointName), 1);
  // The start-up permit lives only in the dynamic session, and the intent journal first appears
  // with Start.
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));

  // The engine may reach its endpoint through the guard; nobody else may.
  WfpConnectAttempt engine;
  engine.app_path = engine_path_.string();
  engine.remote = Addr("203.0.113.7");
  engine.remote_port = kEndpointPort;
  EXPECT_TRUE(Permitted(engine));
  WfpConnectAttempt other = engine;
  // A copy of the engine's attempt with only the program changed, so the verdicts differ because
  // of the app condition and nothing else.
  other.app_path = "/usr/bin/other";
  EXPECT_FALSE(Permitted(other));

  // A second bootstrap fails and leaves the first permit.
  EXPECT_TRUE(Is(filter->prepareBootstrap(ctx_), ErrTrafficFilterUnconfirmed));
  EXPECT_EQ(GuardSublayerNames().size(), 5u);

  Status started = filter->Start(ctx_, Scope());
  ASSERT_TRUE(started) << started.error().Text();
  names = GuardSublayerNames();
  // 4 + 23 = 27, the same total as own mode, but here the loopback and block-all rules are the
  // guard's.
  EXPECT_EQ(names.size(), 4u + kGuardModeRuleCount);
  EXPECT_EQ(std::count(names.begin(), names.end(), kStartupEndpointName), 0);
  EXPECT_EQ(filter->record()->mode, "dynamic_overlay");
  // The start-up permit is gone by now, so the engine passes on the overlay's pinned endpoint
  // rule.
  EXPECT_TRUE(Permitted(engine));
  EXPECT_FALSE(Permitted(other));

  std::shared_ptr<ManagedTrafficFilter> promoted = promotedTrafficFilter(filter);
  // Succeeds on a filter that is already started, where a second Start on the filter itself would
  // be refused: the wrapper turns Start into a verification.
  EXPECT_TRUE(promoted->Start(ctx_, Scope()));
  EXPECT_TRUE(promoted->Verify(ctx_, Scope()));

  ASSERT_TRUE(promoted->Close(ctx_));
  // The overlay sits in the guard's provider and sublayer, so closing may take out only the
  // filter's own rules; the guard's four must keep blocking.
  EXPECT_EQ(GuardSublayerNames().size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
  EXPECT_TRUE(filter->Close(ctx_));
}

TEST_F(GuardModeTest, CloseAfterBootstrapAloneRemovesThePermitAndWritesNoJournal) {
  InstallGuard();
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(GuardOptions());
  ASSERT_TRUE(filter && filter->prepareBootstrap(ctx_));
  ASSERT_TRUE(filter->Close(ctx_));
  EXPECT_EQ(GuardSublayerNames().size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
}

TEST_F(GuardModeTest, BootstrapWithoutAnInstalledGuardInstallsNothing) {
  // Writes the guard's record but installs nothing. A journal entry is no proof that the guard is
  // live, so the permit must not be left in place on its strength.
  ASSERT_TRUE(guard_journal_->WriteIntent(crashguard::testing::GoodRecord()));
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(GuardOptions());
  ASSERT_TRUE(filter);
  EXPECT_TRUE(Is(filter->prepareBootstrap(ctx_), ErrTrafficFilterUnconfirmed));
  EXPECT_TRUE(Store().filters.empty());
}

TEST_F(GuardModeTest, CloseWithoutTheLeaseRemovesTheRulesAndKeepsTheJournal) {
  InstallGuard();
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(GuardOptions());
  ASSERT_TRUE(filter && filter->prepareBootstrap(ctx_) && filter->Start(ctx_, Scope()));
  // Without the lease, the pinned section refuses to run its operation. The rules still have to
  // go, but the journal may not be retired, so it stays for recovery and Close reports that it was
  // blocked.
  ASSERT_TRUE(data_.lease()->Close());
  EXPECT_TRUE(Is(filter->Close(ctx_), journal::ErrRecoveryBlocked));
  EXPECT_EQ(GuardSublayerNames().size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(JournalPath()));
}

// The service killed at each point of the filter's life in guard mode: the platform takes the
// dynamic session's objects with the process, the guard stays whole, and a journal the dead
// process left is retired by recovery's absence audit, after which the next start succeeds.
TEST_F(GuardModeTest, AKilledHostLeavesNothingRecoveryCannotRetire) {
  enum class KillAt { kAfterBootstrap, kAfterIntentBeforeCommit, kAfterStart };
  // The rounds share one machine root. The guard is installed in the first round only, so each
  // round must end with the guard's four rules and no filter journal for the next to start from.
  for (KillAt at : {KillAt::kAfterBootstrap, KillAt::kAfterIntentBeforeCommit, KillAt::kAfterStart}) {
    SCOPED_TRACE(static_cast<int>(at));
    if (at == KillAt::kAfterBootstrap) InstallGuard();
    // The callback reports whether the child reached the state the round is about; otherwise a
    // child that failed early would look like a successful kill.
    const bool reported = crashguard::testing::RunInAChildAndKillIt([&] {
      std::shared_ptr<ManagedWFPFilter> filter = NewFilter(GuardOptions());
      if (!filter || !filter->prepareBootstrap(ctx_)) return false;
      if (at == KillAt::kAfterBootstrap) return GuardSublayerNames().size() == 5;
      if (at == KillAt::kAfterIntentBeforeCommit) {
        // Added after the bootstrap, whose own commit has to succeed. Start then writes its intent
        // and fails at the commit, which leaves a journal naming rules that were never installed.
        if (!platform::AddFaultRule(
                crashguard::testing::FailOn(platform::kOpWfpCommit, ""))) {
          return false;
        }
        return !filter->Start(ctx_, Scope()) && std::filesystem::exists(JournalPath());
      }
      return static_cast<bool>(filter->Start(ctx_, Scope()));
    });
    ASSERT_TRUE(reported);
    // The rule the child added must be gone before the restart below, which has to commit.
    ASSERT_TRUE(platform::ClearFaultRules());
    EXPECT_EQ(GuardSublayerNames().size(), 4u);

    Result<std::shared_ptr<filter::TrafficFilterJournal>> journal =
        filter::TrafficFilterJournal::New(JournalPath());
    ASSERT_TRUE(journal);
    Result<std::optional<filter::TrafficFilterRecoveryRecord>> left = (*journal)->Load();
    ASSERT_TRUE(left);
    // After the bootstrap alone no intent was written, so there is nothing to retire; the other
    // two points both leave a record.
    EXPECT_EQ(left->has_value(), at != KillAt::kAfterBootstrap);
    if (left->has_value()) {
      // The record is retired through the absence snapshot and not simply deleted, so it goes only
      // once the objects it names are proved gone.
      Status cleared = (*journal)->ClearAbsent(ctx_, **left,
                                               coordinator::SnapshotDynamicTrafficFilterAbsence);
      ASSERT_TRUE(cleared) << cleared.error().Text();
    }
    EXPECT_FALSE(std::filesystem::exists(JournalPath()));

    // A journal still in place would make this Start fail with a pending recovery, so its success
    // shows that the retirement was complete.
    std::shared_ptr<ManagedWFPFilter> next = NewFilter(GuardOptions());
    ASSERT_TRUE(next && next->prepareBootstrap(ctx_));
    Status started = next->Start(ctx_, Scope());
    ASSERT_TRUE(started) << started.error().Text();
    ASSERT_TRUE(next->Close(ctx_));
    EXPECT_EQ(GuardSublayerNames().size(), 4u);
  }
}

// The header gives this refusal as a text, so the tests build an Error from it to compare with.
const Error kPolicyUnconfirmed{std::string("dns_policy_unconfirmed")};

TEST_F(GuardModeTest, TheDNSBarrierHoldsOnlyForAStartedOverlayOfItsScope) {
  InstallGuard();
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(GuardOptions());
  ASSERT_TRUE(filter);
  EXPECT_TRUE(Is(filter->VerifyDNSBarrier(ctx_, Scope()), kPolicyUnconfirmed));  // not started
  ASSERT_TRUE(filter->prepareBootstrap(ctx_));
  EXPECT_TRUE(Is(filter->VerifyDNSBarrier(ctx_, Scope()), kPolicyUnconfirmed));  // permit left
  ASSERT_TRUE(filter->Start(ctx_, Scope()));
  Status held = filter->VerifyDNSBarrier(ctx_, Scope());
  EXPECT_TRUE(held) << held.error().Text();

  // Index 13 against the 12 the filter was started with: the proof holds for the installed scope,
  // not for whichever scope the caller passes.
  filter::EgressScope other_index = Scope();
  other_index.interface_index = kTunnelIndex + 1;
  EXPECT_TRUE(Is(filter->VerifyDNSBarrier(ctx_, other_index), kPolicyUnconfirmed));

  // An ended context is reported as itself.
  ScopedContext ended = WithCancel(ctx_);
  // A caller has to tell a check that was cut short from a policy that failed, so the context's
  // own error must come through.
  ended.cancel.Cancel();
  Status cancelled = filter->VerifyDNSBarrier(ended.ctx, Scope());
  ASSERT_FALSE(cancelled);
  EXPECT_FALSE(cancelled.error().Is(kPolicyUnconfirmed));

  // A rule removed from the live state behind the filter's back.
  ASSERT_TRUE(filter->Close(ctx_));
  // The Close above has removed the overlay and retired its journal, so a filter that proved the
  // barrier a moment ago must now refuse.
  EXPECT_TRUE(Is(filter->VerifyDNSBarrier(ctx_, Scope()), kPolicyUnconfirmed));
}

TEST_F(GuardModeTest, TheDNSBarrierRefusesAnEnginePidOfZero) {
  InstallGuard();
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(GuardOptions());
  ASSERT_TRUE(filter && filter->prepareBootstrap(ctx_) && filter->Start(ctx_, Scope()));
  // The state still says running, so the refusal rests on the process id alone. Restoring the id
  // makes the same check pass, which shows that a refusal leaves no mark on the filter.
  engine_pid_ = 0;
  EXPECT_TRUE(Is(filter->VerifyDNSBarrier(ctx_, Scope()), kPolicyUnconfirmed));
  engine_pid_ = platform::CurrentProcessId();
  EXPECT_TRUE(filter->VerifyDNSBarrier(ctx_, Scope()));
  ASSERT_TRUE(filter->Close(ctx_));
}

TEST_F(GuardModeTest, TheOverlayCheckRefusesEveryDeviationFromTheExactRuleSet) {
  InstallGuard();
  std::shared_ptr<ManagedWFPFilter> filter = NewFilter(GuardOptions());
  ASSERT_TRUE(filter && filter->prepareBootstrap(ctx_) && filter->Start(ctx_, Scope()));
  const std::vector<uint8_t> app_id = *platform::WfpAppIdFromFileName(engine_path_.string());
  // Each compilation makes fresh keys, so these rules equal the installed ones except for their
  // keys. That is why the record's rule ids are rebuilt from them below.
  Result<std::vector<platform::WfpFilter>> compiled = filter->compileRules(app_id);
  ASSERT_TRUE(compiled);
  std::vector<platform::WfpFilter> rules = *compiled;
  // Drops the four rules the crash guard already holds, 27 - 4 = 23, and keeps the others in
  // install order.
  std::erase_if(rules, [](const platform::WfpFilter& r) {
    return r.name == kRuleLoopback || r.name == kRuleOutsideDenied;
  });
  ASSERT_EQ(rules.size(), kGuardModeRuleCount);
  filter::TrafficFilterRecoveryRecord record = *filter->record();
  record.rules.clear();
  for (const platform::WfpFilter& r : rules) record.rules.push_back(platform::WfpGuidText(r.key));
  const crashguard::CrashGuardRecord guard = crashguard::testing::GoodRecord();

  struct Input {
    filter::TrafficFilterRecoveryRecord record;
    crashguard::CrashGuardRecord guard;
    std::vector<platform::WfpFilter> rules;
    netaddr::Address endpoint;
    uint16_t port;
    uint8_t protocol;
  };
  const Input good{record, guard, rules, Addr("203.0.113.7"), kEndpointPort, 6};
  auto check = [&](const Input& in) {
    return validateOwnedDNSBarrierOverlay(in.record, in.guard, app_id, tunnel_luid_, in.endpoint,
                                          in.port, in.protocol, in.rules);
  };
  // The unchanged input must pass first; otherwise the refusals below would prove nothing about
  // their changes.
  ASSERT_TRUE(check(good));
  // Finds the first restriction for a family and port, although there is one for TCP and one for
  // UDP, so a case alters just one of the pair. The result refers into in.rules, so changes land
  // in the case's own copy.
  auto restriction = [](Input& in, bool v6, uint16_t port) -> platform::WfpFilter& {
    for (platform::WfpFilter& r : in.rules) {
      if (r.name != kRuleDNSRestriction) continue;
      if ((r.layer == platform::kWfpLayerAleAuthConnectV6) != v6) continue;
      if (r.conditions[1].value == port) return r;
    }
    // A reference must be returned, and a missing rule means the rule set is not the one the cases
    // assume, so the test stops here.
    throw std::logic_error("no such rule");
  };
  // Several cases would hardly change what is blocked: a weight of 239 still beats the loopback
  // permit's 200. They are refused all the same, because the check asks for the exact rule set and
  // not for an equivalent one.
  struct Case {
    std::string name;
    std::function<void(Input&)> change;
  } cases[] = {
      {"one rule fewer", [](Input& in) { in.rules.pop_back(); }},
      {"one rule id fewer", [](Input& in) { in.record.rules.pop_back(); }},
      {"one rule more", [](Input& in) { in.rules.push_back(in.rules.back()); }},
      {"a rule id not installed",
       [](Input& in) { in.record.rules[0] = "00000000-0000-4000-8000-000000000001"; }},
      {"mode dynamic", [](Input& in) { in.record.mode = "dynamic"; }},
      {"no guard record", [](Input& in) { in.record.guard.reset(); }},
      {"another guard", [](Input& in) { in.guard.sublayer = "00000000-0000-4000-8000-000000000002"; }},
      {"weight 239",
       [&](Input& in) { restriction(in, false, 53).weight = platform::WfpWeight::Uint64(239); }},
      {"no hard action", [&](Input& in) { restriction(in, false, 137).flags = 0; }},
      {"persistent flag",
       [&](Input& in) { restriction(in, true, 853).flags |= platform::kWfpFlagPersistent; }},
      {"conditions swapped",
       [&](Input& in) {
         auto& c = restriction(in, false, 5353).conditions;
         // The conditions keep their contents and only trade places, so this shows that their
         // order is part of the comparison.
         std::swap(c[0], c[1]);
       }},
      {"port as a 32-bit value",
       [&](Input& in) {
         // The port number stays 5355; only its declared type changes.
         restriction(in, false, 5355).conditions[1].value_type = platform::WfpValueType::kUint32;
       }},
      {"IPv6 port 53 with a loopback exception",
       [&](Input& in) {
         // Gives the IPv6 rule the exception that belongs to IPv4 port 53, which would open DNS to
         // ::1 past the relay.
         restriction(in, true, 53).conditions.push_back(
             restriction(in, false, 53).conditions[2]);
       }},
      {"endpoint port 853", [](Input& in) { in.port = 853; }},
      {"endpoint port 5355", [](Input& in) { in.port = 5355; }},
      {"IPv6 endpoint", [](Input& in) { in.endpoint = Addr("2001:db8::1"); }},
      {"loopback endpoint", [](Input& in) { in.endpoint = Addr("127.0.0.1"); }},
      {"protocol 1", [](Input& in) { in.protocol = 1; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that changes do not add up from one case to the next.
    Input in = good;
    c.change(in);
    EXPECT_TRUE(Is(check(in), kPolicyUnconfirmed)) << c.name;
  }
  ASSERT_TRUE(filter->Close(ctx_));
}

}  // namespace
}  // namespace vantora::networkhost::egress
