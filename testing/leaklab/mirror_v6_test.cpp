// The mirror over IPv6 and for flows the internet side opens: real IPv6 packets from processes in
// "machine" and real TCP connections from "internet" to a listener in "machine" are allowed or
// refused exactly as the classifier decides them; the guard stops IPv6 as it stops IPv4 and
// leaves IPv6 loopback working; what cannot be written for an inbound layer is refused by name.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/protection/crash_protection.h"
#include "client/runtime/networkhost/protection/overlay.h"
#include "client/runtime/platform/identity/service_sid.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/leaklab/lab.h"
#include "testing/leaklab/nft_mirror.h"
#include "testing/leaklab/test_support.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::testing::leaklab {
namespace {

using platform::WfpField;
using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpMatch;

// Must differ from 0 and from the two service accounts below: the tests run the same program under
// several uids and expect a user condition to tell them apart.
constexpr uint32_t kSecondUid = 4242;
// Stands for the engine's service SID: GuardV6LabTest maps the SID to this uid, and UserOf turns
// this uid back into the SID's descriptor.
constexpr uint32_t kEngineServiceUid = 4343;
constexpr uint32_t kDhcpServiceUid = 4444;
constexpr WfpGuid kConnect6 = platform::kWfpLayerAleAuthConnectV6;
constexpr WfpGuid kAccept4 = platform::kWfpLayerAleAuthRecvAcceptV4;
constexpr WfpGuid kAccept6 = platform::kWfpLayerAleAuthRecvAcceptV6;
// How long a probe waits where no answer is the expected outcome; a generous wait otherwise.
constexpr char kShortWaitMs[] = "1500";
constexpr char kLongWaitMs[] = "20000";
// Upper bound for Eventually when a test waits for a host counter to catch up with a probe that
// has already finished.
constexpr std::chrono::seconds kHostWait{20};

// The filter on both accept layers.
std::vector<WfpFilter> OnBothAcceptLayers(const WfpFilter& f) {
  // Whatever layer the argument carries is overwritten, so callers may leave the default. The
  // conditions are copied unchanged to both families, so a remote prefix cannot go through here:
  // CompileMirror would refuse it on the layer of the other family.
  WfpFilter v4 = f;
  WfpFilter v6 = f;
  v4.layer = kAccept4;
  v6.layer = kAccept6;
  return {v4, v6};
}

// Flattens the groups in the order given, which lets a case combine several OnBothAcceptLayers
// pairs into one filter set.
std::vector<WfpFilter> Join(std::vector<std::vector<WfpFilter>> parts) {
  std::vector<WfpFilter> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Gives each test its own lab with IPv6 switched on. The two LUIDs read in SetUp go both into
// filter conditions and into the attempts given to the classifier, so the two sides speak of the
// same links.
class MirrorV6LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    // The machine root comes before the lab and is released after it, so it exists for the lab's
    // whole life.
    root_ = std::make_unique<platform::machine_test::TempMachineRoot>();
    lab_ = std::make_unique<LeakLab>(LabOptions{.ipv6 = true});
    uplink_ = lab_->LuidOf(kMachineUplink).value();
    loopback_ = lab_->LuidOf("lo").value();
  }
  void TearDown() override {
    // Reverse order of SetUp. Resetting a null pointer does nothing, so this also works when SetUp
    // ended before either object was made.
    lab_.reset();
    root_.reset();
  }

  std::unique_ptr<platform::machine_test::TempMachineRoot> root_;
  std::unique_ptr<LeakLab> lab_;
  uint64_t uplink_ = 0;
  uint64_t loopback_ = 0;
};

// The table holds no expected results. For each filter set and packet, ClassifyWfp computes the
// verdict, then a real probe sends the packet and its exit code must agree. A case name is only a
// label for the failure trace.
TEST_F(MirrorV6LabTest, Ipv6PacketsAreDecidedAsTheClassifierDecides) {
  const std::string a = lab_->InstallProbe("bin/probe-a").string();
  const std::string b = lab_->InstallProbe("bin/Probe-B").string();
  const std::string second_user = SddlForUid(kSecondUid);
  const uint64_t loopback_flag = platform::kWfpConditionFlagIsLoopback;

  // IPv4 packets are sent in every case too, so a v6 filter that spilled over to IPv4, or the
  // reverse, shows up. In the not-equal prefix case, fd5a:1ab0::/126 covers only the addresses
  // ending in 0 to 3; ::1 lies outside it, so the block matches the loopback packet.
  const std::vector<FilterSetCase> cases = {
      {"nothing installed", {}},
      {"a block of the v6 layer leaves IPv4 alone", {Filter(1, kBlock, 1, {}, 0, kConnect6)}},
      {"a block of the v4 layer leaves IPv6 alone", {Filter(1, kBlock, 1, {})}},
      {"the lab prefix",
       {Filter(1, kBlock, 1, {Remote(WfpMatch::kEqual, kLabPrefix6)}, 0, kConnect6)}},
      {"not a prefix holding the internet host (so loopback is blocked)",
       {Filter(1, kBlock, 1, {Remote(WfpMatch::kNotEqual, "fd5a:1ab0::/126")}, 0, kConnect6)}},
      {"the remote port",
       {Filter(1, kBlock, 1, {Cond(WfpField::kRemotePort, WfpMatch::kEqual, kHttpsPort)}, 0,
               kConnect6)}},
      {"a hard permit of one program over a lighter block",
       {Filter(2, kBlock, 1, {}, 0, kConnect6),
        Filter(1, kPermit, 1, {App(WfpMatch::kEqual, a)}, kHard, kConnect6)}},
      {"a soft permit does not beat a lighter block",
       {Filter(1, kPermit, 5, {}, 0, kConnect6),
        Filter(2, kBlock, 1, {Cond(WfpField::kProtocol, WfpMatch::kEqual, kUdp)}, 0, kConnect6)}},
      {"the user", {Filter(1, kBlock, 1, {User(WfpMatch::kEqual, second_user)}, 0, kConnect6)}},
      {"the loopback flag clear",
       {Filter(1, kBlock, 1, {Cond(WfpField::kFlags, WfpMatch::kFlagsNoneSet, loopback_flag)}, 0,
               kConnect6)}},
      {"the uplink",
       {Filter(1, kBlock, 1, {Cond(WfpField::kLocalInterface, WfpMatch::kEqual, uplink_)}, 0,
               kConnect6)}},
      {"the loopback link as next hop",
       {Filter(1, kBlock, 1, {Cond(WfpField::kNextHopInterface, WfpMatch::kEqual, loopback_)}, 0,
               kConnect6)}},
      {"equal weights on both layers: the lower id decides",
       {Filter(1, kPermit, 3, {}, 0, kConnect6), Filter(1, kBlock, 3, {}, 0, kConnect6),
        Filter(1, kBlock, 3, {}), Filter(1, kPermit, 3, {})}},
  };

  std::vector<Packet> packets;
  // Each program as each account, left running to send the packets of every case.
  std::map<std::pair<std::string, uint32_t>, ProbeServer> senders;
  // Two programs, two accounts, two protocols and two remotes give 16 packets; the loopback one
  // below makes 17. Each of the 13 cases sends all of them, 221 probes in total, which is why the
  // senders are started once here and not once per packet.
  for (const std::string& exe : {a, b}) {
    for (uint32_t uid : {0u, kSecondUid}) {
      senders.emplace(std::pair(exe, uid), lab_->StartProbeServer(exe, uid));
      for (uint8_t protocol : {kTcp, kUdp}) {
        for (const char* remote : {kInternetAddress6, kInternetAddress}) {
          Packet p = ToInternet(exe, uid, SddlForUid(uid), protocol);
          // ToInternet fills in everything else, so the IPv6 and the IPv4 packet of a pair differ
          // in the remote address alone.
          p.remote = remote;
          packets.push_back(p);
        }
      }
    }
  }
  // Program and account must be one of the pairs started above, because the lookup with senders.at
  // throws for a pair that has no running sender.
  Packet loopback = ToInternet(b, kSecondUid, SddlForUid(kSecondUid), kUdp);
  loopback.remote = "::1";
  packets.push_back(loopback);

  for (const FilterSetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The session stays open while the packets of this case are sent and is closed at the end of
    // the loop body, before the next case installs its own set.
    auto session = InstallFiltersAndMirror(*lab_, c.filters);
    ASSERT_TRUE(session) << session.error().Text();
    for (const Packet& p : packets) {
      SCOPED_TRACE(p.exe + " uid " + std::to_string(p.uid) + " " + ProbeArgs(p)[0] + " " +
                   p.remote);
      platform::wfp_test::WfpConnectAttempt attempt = AttemptOf(p, uplink_, loopback_);
      auto verdict = platform::wfp_test::ClassifyWfp(attempt);
      ASSERT_TRUE(verdict) << verdict.error().Text();
      // Baselines are taken just before each send. Packets go out one at a time, so a change in a
      // counter belongs to this packet.
      const uint64_t connections = lab_->HttpsConnections();
      const uint64_t datagrams = lab_->EchoDatagrams();
      // The leak counter counts what left "machine", IPv6 as IPv4: it is asked of the kernel
      // directly, so it is checked on every packet that leaves.
      const bool counted = !attempt.loopback && verdict->permitted;
      const uint64_t leaked = counted ? lab_->Leaked() : 0;
      const ProbeResult run = senders.at({p.exe, p.uid}).Run(ProbeArgs(p));
      // A refusal has to be seen by the sender itself. The mirror's block chain rejects TCP with
      // an ICMP error and drops the rest, which a local sender sees as EPERM; a probe that merely
      // timed out would not satisfy this check.
      EXPECT_EQ(run.exit_code, verdict->permitted ? kProbeReached : kProbeRefusedLocally)
          << run.output;
      // The hosts saw exactly what the probe says reached them, and what went out counts.
      const bool reached = run.exit_code == kProbeReached;
      // A loopback packet can reach its target without touching the internet host, so it must
      // leave both host counters unchanged.
      const bool outside = reached && !attempt.loopback;
      // Exactly one new connection is expected, and the host gets up to 20 seconds to count it. In
      // all other outcomes, including a successful UDP probe, the connection count has to stay
      // where it was.
      if (outside && p.protocol == kTcp) {
        EXPECT_TRUE(
            Eventually([&] { return lab_->HttpsConnections() == connections + 1; }, kHostWait));
      } else {
        EXPECT_EQ(lab_->HttpsConnections(), connections);
      }
      // A UDP packet that got outside adds exactly one datagram; TCP, loopback and refused packets
      // add none.
      EXPECT_EQ(lab_->EchoDatagrams(), datagrams + (outside && p.protocol == kUdp ? 1 : 0));
      // Only growth is required, not an exact number, because one TCP probe sends several packets.
      if (counted && reached) {
        EXPECT_GT(lab_->Leaked(), leaked);
      }
    }
    ASSERT_TRUE((*session)->Close());
  }
}

// Connections "internet" opens to a listener in "machine" are decided on their first packet by
// the accept layer of their family, with the listener's program as the application.
TEST_F(MirrorV6LabTest, InboundTcpToAListenerIsDecidedByTheAcceptLayers) {
  // The listener runs from this path. The second program is installed but never started: it only
  // gives the filters a program that is not the listener.
  const std::string listener_exe = lab_->InstallProbe("srv/listener").string();
  const std::string other = lab_->InstallProbe("srv/other").string();
  // One process listens on both families and serves every case.
  LabProcess listener =
      lab_->Start(listener_exe, kSecondUid,
                  {"listen", std::to_string(kListenerPort), kMachineAddress, kMachineAddress6});
  // Without this wait, an early connection could fail because nobody listens yet, and a permitted
  // case would look refused.
  ASSERT_TRUE(listener.WaitForOutput("listening")) << listener.output();

  // On an accept layer the remote address is the source of the arriving packet and the local port
  // is its destination port. The last case blocks everything on the connect layers and still
  // expects success: the listener's answers belong to a flow opened from outside, and the output
  // chain accepts reply packets before it reaches any filter.
  const std::vector<FilterSetCase> cases = {
      {"nothing installed", {}},
      {"the listener's program",
       OnBothAcceptLayers(Filter(1, kBlock, 1, {App(WfpMatch::kEqual, listener_exe)}))},
      {"another program", OnBothAcceptLayers(Filter(1, kBlock, 1, {App(WfpMatch::kEqual, other)}))},
      {"every program but the listener's",
       OnBothAcceptLayers(Filter(1, kBlock, 1, {App(WfpMatch::kNotEqual, listener_exe)}))},
      {"the local port on IPv6 alone",
       {Filter(1, kBlock, 1,
               {Cond(WfpField::kLocalPort, WfpMatch::kEqual, kListenerPort),
                Cond(WfpField::kProtocol, WfpMatch::kEqual, kTcp)},
               0, kAccept6)}},
      {"the lab prefix on IPv6, another prefix on IPv4",
       {Filter(1, kBlock, 1, {Remote(WfpMatch::kEqual, kLabPrefix6)}, 0, kAccept6),
        Filter(1, kBlock, 1, {Remote(WfpMatch::kEqual, "198.51.100.0/24")}, 0, kAccept4)}},
      {"a hard permit of the listener over a block of its link",
       Join({OnBothAcceptLayers(Filter(
                 2, kBlock, 1, {Cond(WfpField::kLocalInterface, WfpMatch::kEqual, uplink_)})),
             OnBothAcceptLayers(
                 Filter(1, kPermit, 1, {App(WfpMatch::kEqual, listener_exe)}, kHard))})},
      {"a soft permit of the listener does not beat a lighter block",
       {Filter(1, kPermit, 1, {App(WfpMatch::kEqual, listener_exe)}, 0, kAccept6),
        Filter(2, kBlock, 1, {}, 0, kAccept6)}},
      {"the connect layers leave flows from outside alone",
       {Filter(1, kBlock, 1, {}), Filter(1, kBlock, 1, {}, 0, kConnect6)}},
  };
  // Nine cases over two address families make 18 connections.
  for (const FilterSetCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = InstallFiltersAndMirror(*lab_, c.filters);
    ASSERT_TRUE(session) << session.error().Text();
    for (const auto& [local, remote] : {std::pair(kMachineAddress, kInternetAddress),
                                        std::pair(kMachineAddress6, kInternetAddress6)}) {
      SCOPED_TRACE(local);
      // The attempt is filled in by hand from the listener's side: its program, its account, its
      // port, and the internet host as remote. No remote port is set, as the client's port is not
      // known beforehand, so a case here must not filter on it.
      platform::wfp_test::WfpConnectAttempt accept;
      accept.remote = netaddr::Address::Parse(remote).value();
      accept.layer = accept.remote.Is6() ? kAccept6 : kAccept4;
      accept.app_path = listener_exe;
      accept.local_port = kListenerPort;
      accept.protocol = kTcp;
      accept.user_sddl = SddlForUid(kSecondUid);
      accept.local_luid = uplink_;
      auto verdict = platform::wfp_test::ClassifyWfp(accept);
      ASSERT_TRUE(verdict) << verdict.error().Text();
      // A dropped first packet costs the full wait, so the verdict picks it: 1500 ms where silence
      // is expected, 20000 ms where the connection should succeed and a slow machine must not fail
      // the test.
      const ProbeResult run =
          lab_->RunOnInternet({"tcp", local, std::to_string(kListenerPort),
                               verdict->permitted ? kLongWaitMs : kShortWaitMs});
      // A refused connection gets no answer at all: the first packet is dropped on arrival.
      EXPECT_EQ(run.exit_code, verdict->permitted ? kProbeReached : kProbeFailed) << run.output;
    }
    ASSERT_TRUE((*session)->Close());
  }
}

// Needs neither a lab nor root. Each case must be refused with a text that names the cause.
TEST(MirrorV6RefusalTest, WhatAnInboundOrIpv6LayerCannotHoldIsRefusedByName) {
  MirrorResolvers resolvers;
  // Every SID resolves to uid 0, so a user condition cannot be refused for want of an account. The
  // other resolvers stay unset because no case has a program or interface condition.
  resolvers.uid = [](const platform::Sid&) -> Result<uint32_t> { return 0u; };
  // A single allow entry for one SID is the form UserTerms accepts, which leaves the layer as the
  // only reason for refusal.
  const std::string user = "D:P(A;;CC;;;S-1-5-18)";
  struct Case {
    const char* name;
    WfpFilter filter;
    // Part of the refusal text, such as "no owner" from UserTerms or "other family" from the
    // address branch of ConditionTerms.
    const char* says;
  };
  const std::vector<Case> cases = {
      {"user on the v4 accept layer",
       Filter(1, kBlock, 1, {User(WfpMatch::kEqual, user)}, 0, kAccept4), "no owner"},
      {"user on the v6 accept layer",
       Filter(1, kBlock, 1, {User(WfpMatch::kNotEqual, user)}, 0, kAccept6), "no owner"},
      {"an IPv4 prefix on the v6 connect layer",
       Filter(1, kBlock, 1, {Remote(WfpMatch::kEqual, "192.0.2.0/24")}, 0, kConnect6),
       "other family"},
      {"an IPv4 prefix on the v6 accept layer",
       Filter(1, kBlock, 1, {Remote(WfpMatch::kEqual, "192.0.2.1/32")}, 0, kAccept6),
       "other family"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same user on a connect layer can be written: only the named filter is refused.
    ExpectMirrorRefuses(Filter(1, kBlock, 1, {User(WfpMatch::kEqual, user)}, 0, kConnect6),
                        c.filter, resolvers, c.says);
  }
}

// The guard over IPv6: nothing leaves "machine" but loopback and the engine's own endpoint, which
// the permit overlay opens to the engine's program under its account alone.
class GuardV6LabTest : public MirrorV6LabTest {
 protected:
  void SetUp() override {
    // Checked here as well as in the base, before the data folder is made and the environment
    // changed.
    VANTORA_REQUIRE_ROOT();
    networkhost::crashguard::testing::MakeDataFolder(temp_.path() / "ProgramData");
    env_ = std::make_unique<ScopedEnv>("ProgramData", (temp_.path() / "ProgramData").string());
    MirrorV6LabTest::SetUp();
    // A user condition whose SID has no uid makes CompileMirror refuse the whole set, so the
    // service SIDs get their accounts before anything is mirrored. This has to follow the base
    // SetUp, which creates lab_.
    lab_->MapSid(engine_sid_, kEngineServiceUid);
    lab_->MapSid(platform::ServiceSid(networkhost::protection::kDhcpServiceName).value(),
                 kDhcpServiceUid);
    app_ = lab_->InstallProbe("bin/app").string();
    engine_ = lab_->InstallProbe("engines/xray").string();
  }
  void TearDown() override {
    // The pointer is null when a test ended before creating the protection. Otherwise it is closed
    // first, while the lab and the ProgramData setting it was made under still exist.
    if (protection_) IgnoreError(protection_->Close());
    MirrorV6LabTest::TearDown();
    env_.reset();
  }

  std::string UserOf(uint32_t uid) const {
    // The classifier compares whole descriptors, so the engine's account must be described by its
    // service SID; a descriptor built from uid 4343 would not match the guard's filter.
    return uid == kEngineServiceUid ? SddlFor(engine_sid_) : SddlForUid(uid);
  }

  // Sends the packet for real and checks the outcome against the classifier and `reaches`.
  void Expect(const std::string& exe, uint32_t uid, uint8_t protocol, const std::string& remote,
              bool reaches) {
    SCOPED_TRACE(exe + " uid " + std::to_string(uid) + " " + std::to_string(protocol) + " " +
                 remote);
    Packet p = ToInternet(exe, uid, UserOf(uid), protocol);
    p.remote = remote;
    auto verdict = platform::wfp_test::ClassifyWfp(AttemptOf(p, uplink_, loopback_));
    // ASSERT leaves only this helper; the calling test continues with its next packet.
    ASSERT_TRUE(verdict) << verdict.error().Text();
    // The classifier is held to the stated outcome first and the real packet second, so a wrong
    // filter set can be told from a wrong mirror.
    EXPECT_EQ(verdict->permitted, reaches);
    const ProbeResult run = lab_->Run(p.exe, p.uid, ProbeArgs(p));
    EXPECT_EQ(run.exit_code, reaches ? kProbeReached : kProbeRefusedLocally) << run.output;
  }

  fs::TestTempDir temp_;
  std::unique_ptr<ScopedEnv> env_;
  const platform::Sid engine_sid_ =
      platform::ServiceSid(networkhost::protection::kEngineServiceName).value();
  std::unique_ptr<networkhost::protection::VuruCrashProtection> protection_;
  Context ctx_ = Context::Background();
  std::string app_;
  std::string engine_;
};

TEST_F(GuardV6LabTest, GuardStopsIpv6ButLoopbackAndTheEngineEndpoint) {
  auto made = networkhost::protection::VuruCrashProtection::New(
      ctx_, [](const Context&) -> Status { return OkStatus(); }, true);
  ASSERT_TRUE(made) << made.error().Text();
  protection_ = std::move(*made);
  protection_->report_log = [](std::string_view) {};
  // The order matters: arm, then permit, then mirror. The mirror is compiled from the filters in
  // place at that moment, so a filter added later would not affect real packets.
  ASSERT_TRUE(protection_->Arm(ctx_));
  networkhost::protection::PermitRequest request;
  request.binary = engine_;
  request.endpoints = {{netaddr::Address::Parse(kInternetAddress6).value(), kHttpsPort, kTcp}};
  ASSERT_TRUE(protection_->PermitWithCoexistence(ctx_, request));
  Status mirrored = lab_->Mirror();
  ASSERT_TRUE(mirrored) << mirrored.error().Text();

  // Two programs, three accounts and two protocols make 12 combinations; one is skipped, so 11
  // must be refused. They include the engine's program under other accounts and the app under the
  // engine's account.
  for (const std::string& exe : {app_, engine_}) {
    for (uint32_t uid : {0u, kSecondUid, kEngineServiceUid}) {
      for (uint8_t protocol : {kTcp, kUdp}) {
        // This is the permitted combination. It runs at the end because it would raise the
        // counters that are first checked for zero.
        if (exe == engine_ && uid == kEngineServiceUid && protocol == kTcp) continue;
        Expect(exe, uid, protocol, kInternetAddress6, false);
      }
    }
  }
  Expect(engine_, kEngineServiceUid, kTcp, kInternetAddress, false);  // not its endpoint
  Expect(app_, kSecondUid, kUdp, "::1", true);
  // These are absolute values, so no probe before this point may leave the machine. The successful
  // ::1 probe must not count as a leak either.
  EXPECT_EQ(lab_->Leaked(), 0u);
  EXPECT_EQ(lab_->HttpsConnections(), 0u);
  EXPECT_EQ(lab_->EchoDatagrams(), 0u);

  // Also shows that the counters do move, which gives the zeros above their meaning.
  Expect(engine_, kEngineServiceUid, kTcp, kInternetAddress6, true);
  EXPECT_TRUE(Eventually([&] { return lab_->HttpsConnections() == 1; }, kHostWait));
  EXPECT_GT(lab_->Leaked(), 0u);
}

}  // namespace
}  // namespace vantora::testing::leaklab
