// The mirror against the classifier: filter sets installed in the emulated store decide real
// packets sent by real processes in the lab's "machine" namespace exactly as the classifier
// decides the same connect attempts; what the mirror cannot write is refused by name.
#include "testing/leaklab/nft_mirror.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wfp/wfp.h"
#include "testing/leaklab/lab.h"
#include "testing/leaklab/test_support.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"

namespace vantora::testing::leaklab {
namespace {

using platform::WfpCondition;
using platform::WfpField;
using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpMatch;

// The second sending account beside root. User conditions name it through SddlForUid, so each of
// them separates the packets of uid 0 from those of uid 4242.
constexpr uint32_t kOtherUid = 4242;

// Holds one emulated machine and one lab per test. A test installs a filter set with
// InstallAndMirror, asks the classifier for its verdict, sends the same traffic for real and
// compares the two.
class MirrorLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    // The root is made before the lab and released after it, so it exists for the lab's whole
    // life. Keep the reverse order in TearDown.
    root_ = std::make_unique<platform::machine_test::TempMachineRoot>();
    lab_ = std::make_unique<LeakLab>();
  }
  void TearDown() override {
    lab_.reset();
    root_.reset();
  }

  // The caller keeps the returned session while it sends its packets and closes it before the next
  // filter set is installed.
  Result<std::unique_ptr<platform::WfpSession>> InstallAndMirror(
      const std::vector<WfpFilter>& filters) {
    return InstallFiltersAndMirror(*lab_, filters);
  }

  std::unique_ptr<platform::machine_test::TempMachineRoot> root_;
  std::unique_ptr<LeakLab> lab_;
};

TEST_F(MirrorLabTest, RealPacketsAreDecidedAsTheClassifierDecides) {
  // The capitals in Probe-B count: the resolver is handed paths in lower case, so the cgroup of a
  // program whose file name is not lower case has to be found as well.
  const std::string a = lab_->InstallProbe("bin/probe-a").string();
  const std::string b = lab_->InstallProbe("bin/Probe-B").string();
  // The LUIDs come from the lab's own links and go both into the conditions and into the
  // classified attempts, so the emulated store and the kernel talk about the same interfaces.
  const uint64_t uplink = lab_->LuidOf(kMachineUplink).value();
  const uint64_t loopback = lab_->LuidOf("lo").value();
  const std::string other_user = SddlForUid(kOtherUid);

  struct Case {
    const char* name;
    std::vector<WfpFilter> filters;
  };
  // Filter takes the sublayer first and the weight third; sublayer 1 is decided before 2, and 0 is
  // the default one. In the second case TCP meets the permit of weight 5 and passes, while UDP
  // matches only the block of weight 1. With the two applications, UDP from either program is
  // permitted and TCP falls to the block. The flags 0x3 match a port whose two low bits are both
  // set: 443 (0x1BB) and 7 do, 80 does not.
  const std::vector<Case> cases = {
      {"nothing installed", {}},
      {"a heavier soft permit beats a block in its sublayer",
       {Filter(1, kBlock, 1, {}),
        Filter(1, kPermit, 5, {Cond(WfpField::kProtocol, WfpMatch::kEqual, kTcp)})}},
      {"a block of a lighter sublayer overrides a soft permit",
       {Filter(1, kPermit, 5, {}), Filter(2, kBlock, 1, {})}},
      {"a hard permit of a heavier sublayer stands",
       {Filter(1, kPermit, 5, {Cond(WfpField::kRemotePort, WfpMatch::kEqual, kHttpsPort)}, kHard),
        Filter(2, kBlock, 1, {})}},
      {"equal weights: the lower id decides",
       {Filter(1, kPermit, 3, {}), Filter(1, kBlock, 3, {})}},
      {"the default sublayer is the lightest",
       {Filter(0, kBlock, 9, {}), Filter(2, kPermit, 1, {}, kHard)}},
      {"a disabled block decides nothing", {Filter(1, kBlock, 1, {}, platform::kWfpFlagDisabled)}},
      {"application not equal", {Filter(1, kBlock, 1, {App(WfpMatch::kNotEqual, a)})}},
      {"two applications of one field are alternatives",
       {Filter(1, kBlock, 1, {}), Filter(1, kPermit, 2,
                                         {App(WfpMatch::kEqual, b), App(WfpMatch::kEqual, a),
                                          Cond(WfpField::kProtocol, WfpMatch::kEqual, kUdp)})}},
      {"user",
       {Filter(1, kBlock, 1, {}), Filter(1, kPermit, 2, {User(WfpMatch::kEqual, other_user)})}},
      {"user not equal", {Filter(1, kBlock, 1, {User(WfpMatch::kNotEqual, other_user)})}},
      {"remote port range",
       {Filter(1, kBlock, 1, {Cond(WfpField::kRemotePort, WfpMatch::kRange, 1, 100)})}},
      {"remote port flags",
       {Filter(1, kBlock, 1, {Cond(WfpField::kRemotePort, WfpMatch::kFlagsAllSet, 0x3)})}},
      {"protocol not equal",
       {Filter(1, kBlock, 1, {Cond(WfpField::kProtocol, WfpMatch::kNotEqual, kUdp)})}},
      {"remote prefix", {Filter(1, kBlock, 1, {Remote(WfpMatch::kEqual, "192.0.2.0/30")})}},
      {"remote prefix not equal",
       {Filter(1, kBlock, 1, {Remote(WfpMatch::kNotEqual, "192.0.2.0/24")})}},
      {"local interface",
       {Filter(1, kBlock, 1, {Cond(WfpField::kLocalInterface, WfpMatch::kEqual, uplink)})}},
      {"next hop of another interface",
       {Filter(1, kBlock, 1, {Cond(WfpField::kNextHopInterface, WfpMatch::kEqual, loopback)})}},
      {"the loopback flag set",
       {Filter(1, kBlock, 1,
               {Cond(WfpField::kFlags, WfpMatch::kFlagsAllSet,
                     platform::kWfpConditionFlagIsLoopback)})}},
      {"the loopback flag clear",
       {Filter(1, kBlock, 1,
               {Cond(WfpField::kFlags, WfpMatch::kFlagsNoneSet,
                     platform::kWfpConditionFlagIsLoopback)})}},
  };

  // Two programs, two accounts and two protocols make eight packets, and each case sends all
  // eight, so a condition is tried on packets it must leave alone as well as on those it matches.
  std::vector<Packet> packets;
  // Each program as each account, left running to send the packets of every case.
  std::map<std::pair<std::string, uint32_t>, ProbeServer> senders;
  for (const std::string& exe : {a, b}) {
    for (uint32_t uid : {0u, kOtherUid}) {
      senders.emplace(std::pair(exe, uid), lab_->StartProbeServer(exe, uid));
      for (uint8_t protocol : {kTcp, kUdp}) {
        // The kernel sees the uid and the classifier sees the descriptor. Both are derived from
        // the same number here, or the two sides would judge different users.
        packets.push_back(ToInternet(exe, uid, SddlForUid(uid), protocol));
      }
    }
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = InstallAndMirror(c.filters);
    // ASSERT ends the whole test, later cases included: without the new ruleset the packets would
    // be judged by rules that do not belong to this case.
    ASSERT_TRUE(session) << session.error().Text();
    for (const Packet& p : packets) {
      SCOPED_TRACE(p.exe + " uid " + std::to_string(p.uid) + " " + ProbeArgs(p)[0]);
      // The expected outcome is not written in the table: it is the classifier's verdict on this
      // very packet, so a new case needs only its filters.
      auto verdict = platform::wfp_test::ClassifyWfp(AttemptOf(p, uplink, loopback));
      ASSERT_TRUE(verdict) << verdict.error().Text();
      // The counters run on through all cases, so they are read just before sending and only the
      // difference is checked.
      const uint64_t connections = lab_->HttpsConnections();
      const uint64_t datagrams = lab_->EchoDatagrams();
      // The server is looked up by program and uid; at() throws for a pair that was never started,
      // so a new kind of packet needs its sender added above.
      const ProbeResult run = senders.at({p.exe, p.uid}).Run(ProbeArgs(p));
      // A block must show as a local refusal, not merely as a failed probe; a packet lost on its
      // way would otherwise pass for a blocked one.
      EXPECT_EQ(run.exit_code, verdict->permitted ? kProbeReached : kProbeRefusedLocally)
          << run.output;
      // The host saw exactly what the probe says reached it.
      const bool reached = run.exit_code == kProbeReached;
      // A TCP connect can complete before the server has accepted and counted it, so the count is
      // polled rather than read once.
      if (reached && p.protocol == kTcp) {
        EXPECT_TRUE(Eventually([&] { return lab_->HttpsConnections() == connections + 1; }));
      } else {
        // Covers UDP packets and refused TCP connects alike: neither may add a connection.
        EXPECT_EQ(lab_->HttpsConnections(), connections);
      }
      // Checked for TCP packets too, which must leave the datagram count as it was.
      EXPECT_EQ(lab_->EchoDatagrams(), datagrams + (reached && p.protocol == kUdp ? 1 : 0));
    }
    ASSERT_TRUE((*session)->Close());
  }
}

// Flows the internet side opens are decided on their first packet by the accept layers; the
// connect layers leave them and their answers alone.
TEST_F(MirrorLabTest, AcceptLayersDecideFlowsOpenedFromOutside) {
  const uint64_t uplink = lab_->LuidOf(kMachineUplink).value();
  // Works on its own copy and changes only the layer; a filter not passed through it stays on the
  // connect layer, as the last case needs.
  auto inbound = [](WfpFilter f) {
    f.layer = platform::kWfpLayerAleAuthRecvAcceptV4;
    return f;
  };
  struct Case {
    const char* name;
    std::vector<WfpFilter> filters;
  };
  // In the fifth case the permit's sublayer 1 comes before the block's sublayer 2, and being hard
  // it ends the decision there; a soft permit would go on to the block. The last case blocks every
  // connect, yet the answer to a flow opened from outside must still leave.
  const std::vector<Case> cases = {
      {"nothing installed", {}},
      {"a block of the local port",
       {inbound(Filter(1, kBlock, 1,
                       {Cond(WfpField::kLocalPort, WfpMatch::kEqual, kEchoPort),
                        Cond(WfpField::kProtocol, WfpMatch::kEqual, kUdp)}))}},
      {"a block of another remote prefix",
       {inbound(Filter(1, kBlock, 1, {Remote(WfpMatch::kEqual, "198.51.100.0/24")}))}},
      {"a block of the interface",
       {inbound(
           Filter(2, kBlock, 1, {Cond(WfpField::kLocalInterface, WfpMatch::kEqual, uplink)}))}},
      {"a hard permit of the remote host over that block",
       {inbound(Filter(2, kBlock, 1, {Cond(WfpField::kLocalInterface, WfpMatch::kEqual, uplink)})),
        inbound(Filter(1, kPermit, 1, {Remote(WfpMatch::kEqual, "192.0.2.1/32")}, kHard))}},
      {"a block of every connect", {Filter(1, kBlock, 1, {})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = InstallAndMirror(c.filters);
    ASSERT_TRUE(session) << session.error().Text();

    // The attempt is described from the machine's side: the remote address is the host that opens
    // the flow, and the port is the local one it arrives at.
    platform::wfp_test::WfpConnectAttempt accept;
    accept.layer = platform::kWfpLayerAleAuthRecvAcceptV4;
    accept.remote = netaddr::Address::Parse(kInternetAddress).value();
    accept.local_port = kEchoPort;
    accept.protocol = kUdp;
    accept.user_sddl = SddlForUid(0);
    accept.local_luid = uplink;
    auto verdict = platform::wfp_test::ClassifyWfp(accept);
    ASSERT_TRUE(verdict) << verdict.error().Text();
    const uint64_t echoed = lab_->MachineEchoDatagrams();
    // No answer is the outcome a block must give: a short wait then, a generous one otherwise.
    const ProbeResult run = lab_->RunOnInternet(
        {"udp", kMachineAddress, std::to_string(kEchoPort), verdict->permitted ? "20000" : "1500"});
    // The sender sits outside the machine and a block drops its datagram silently, so it sees a
    // missing answer and not the local refusal of the connect test.
    EXPECT_EQ(run.exit_code, verdict->permitted ? kProbeReached : kProbeFailed) << run.output;
    // Counted at the machine's own echo, which shows that the datagram itself was stopped. If only
    // the answer were dropped, the probe would fail just the same but the count would rise by one.
    EXPECT_EQ(lab_->MachineEchoDatagrams(), echoed + (verdict->permitted ? 1 : 0));
    ASSERT_TRUE((*session)->Close());
  }
}

// Needs no lab: the resolvers are stand-alone lambdas that fail or succeed as the cases require.
TEST(MirrorRefusalTest, WhatCannotBeWrittenIsRefusedByName) {
  MirrorResolvers resolvers;
  resolvers.app_cgroup = [](std::string_view) -> Result<std::string> {
    return Error("no such program");
  };
  // Succeeds for any SID, so the user cases can only be refused for their descriptor or match
  // type, not for an unknown account.
  resolvers.uid = [](const platform::Sid&) -> Result<uint32_t> { return 0u; };
  resolvers.interface_name = [](uint64_t) -> Result<std::string> { return Error("no link"); };

  WfpFilter callout = Filter(1, platform::kWfpActionCalloutTerminating, 1, {});
  WfpFilter other_layer = Filter(1, kBlock, 1, {});
  other_layer.layer = Key(9);
  // The interface resolver would fail for LUID 7 too; expecting "no next hop" pins the layer as
  // the reason given.
  WfpFilter inbound_next_hop =
      Filter(1, kBlock, 1, {Cond(WfpField::kNextHopInterface, WfpMatch::kEqual, 7)});
  inbound_next_hop.layer = platform::kWfpLayerAleAuthRecvAcceptV4;
  struct Case {
    const char* name;
    WfpFilter filter;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"callout", callout, "callout"},
      {"layer without a hook", other_layer, "has no hook"},
      {"address range", Filter(1, kBlock, 1, {Remote(WfpMatch::kRange, "192.0.2.0/24")}),
       "remote_address"},
      {"address of the other family",
       Filter(1, kBlock, 1, {Remote(WfpMatch::kEqual, "2001:db8::/32")}), "other family"},
      {"unknown program", Filter(1, kBlock, 1, {App(WfpMatch::kEqual, "/opt/x/prog")}),
       "no cgroup for /opt/x/prog"},
      {"descriptor of two SIDs",
       Filter(1, kBlock, 1, {User(WfpMatch::kEqual, "D:P(A;;CC;;;S-1-5-18)(A;;CC;;;S-1-5-19)")}),
       "not one allowed SID"},
      {"user flags", Filter(1, kBlock, 1, {[] {
                              // Starts from a valid condition with a single SID and changes only
                              // the match type, so nothing else about it can cause the refusal.
                              WfpCondition c = User(WfpMatch::kEqual, "D:P(A;;CC;;;S-1-5-18)");
                              c.match = WfpMatch::kFlagsAnySet;
                              return c;
                            }()}),
       "only equal or not equal"},
      {"unknown interface",
       Filter(1, kBlock, 1, {Cond(WfpField::kLocalInterface, WfpMatch::kEqual, 77)}), "no link"},
      {"next hop of an inbound layer", inbound_next_hop, "no next hop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A filter the mirror can write beside it changes nothing.
    ExpectMirrorRefuses(Filter(1, kBlock, 1, {}), c.filter, resolvers, c.says);
  }
}

}  // namespace
}  // namespace vantora::testing::leaklab
