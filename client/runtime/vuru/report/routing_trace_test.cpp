// The application routing trace over access-log lines as the engine writes them, on a manual
// clock; and once over a real child's standard output.
#include "client/runtime/vuru/report/routing_trace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/platform/process/spawn.h"
#include "testing/support/eventually.h"

namespace vantora::vuru {
namespace {

// The tests number outbounds by position here, so "out-main" shows up as outbound-1 and "odd" as
// outbound-6; inserting or reordering an entry breaks those expectations. "chained" shares its
// protocol with "direct" but carries a dialerProxy, "odd" has a protocol reported as "other", and
// the last rule points at a tag that no outbound has.
constexpr std::string_view kConfig = R"({
  "outbounds": [
    {"tag": "out-main", "protocol": "vless"},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "chained", "protocol": "freedom", "streamSettings": {"sockopt": {"dialerProxy": "x"}}},
    {"tag": "block", "protocol": "blackhole"},
    {"tag": "dns-out", "protocol": "dns"},
    {"tag": "odd", "protocol": "carrier-pigeon"}
  ],
  "routing": {"rules": [
    {"outboundTag": "direct", "domain": ["x"], "port": "53", "inboundTag": ["tun"]},
    {"balancerTag": "b", "ip": ["1.1.1.1"]},
    {"outboundTag": "missing", "network": "udp"}
  ]}
})";

std::string Line(int source_port, std::string_view rest = "accepted tcp:example.com:443 "
                                                          "[tun-in -> out-main]") {
  return "2026/12/15 13:00:00.000001 from 10.0.0.2:" + std::to_string(source_port) + " " +
         std::string(rest) + "\n";
}

class RoutingTraceTest : public ::testing::Test {
 protected:
  RoutingTraceTest()
      : trace_(clock_, VuruRoutingLookups{[this]() -> Result<std::vector<VuruSocketOwner>> {
                                            ++owner_reads_;
                                            return owners_;
                                          },
                                          [this](uint32_t pid) {
                                            ++name_lookups_;
                                            // Any pid but 7 gets an empty name, which stands for a
                                            // process whose owner is known but whose name can't be
                                            // read.
                                            return pid == 7 ? std::string("game.exe")
                                                            : std::string();
                                          }}) {}

  VuruRoutingReport Snap() {
    return VuruRoutingTrace::Snapshot(&trace_, "connected", clock_.Now());
  }

  // The lookups capture `this` and the trace holds the clock by reference, so trace_ has to stay
  // the last member: it is then built after everything it uses and destroyed before it.
  ManualClock clock_;
  std::vector<VuruSocketOwner> owners_;
  int owner_reads_ = 0;
  int name_lookups_ = 0;
  VuruRoutingTrace trace_;
};

TEST_F(RoutingTraceTest, RingKeepsTheLatest2048OldestFirst) {
  trace_.Reset(kConfig);
  // Two lines more than the ring holds: source ports run from 10001 to 12050, so 10001 and 10002
  // are evicted and the oldest survivor is 10003.
  for (int i = 1; i <= 2050; ++i) {
    trace_.Write(Line(10000 + i));
    // The whole run spans about two seconds, so events go missing through capacity and not through
    // the ten-minute window.
    clock_.Advance(std::chrono::milliseconds(1));
  }
  VuruRoutingReport r = Snap();
  ASSERT_EQ(r.events.size(), 2048u);
  EXPECT_EQ(r.capacity_evictions, 2u);
  EXPECT_EQ(r.ignored_console_lines, 0u);
  EXPECT_EQ(r.events.front().source_port, 10003);
  EXPECT_EQ(r.events.back().source_port, 12050);
  for (size_t i = 1; i < r.events.size(); ++i) EXPECT_LE(r.events[i - 1].at, r.events[i].at);
}

TEST_F(RoutingTraceTest, OverlongLineIsDroppedWholeAndCountedOnce) {
  trace_.Reset(kConfig);
  std::string exact = Line(5000);
  exact.pop_back();
  // Pads the line to exactly 8192 bytes without its newline. The limit is inclusive, and the
  // trailing spaces must not stop the line from parsing.
  exact.append(kRoutingTraceMaxLine - exact.size(), ' ');
  trace_.Write(exact + "\n");
  std::string over = Line(5001);
  over.pop_back();
  // One byte past the limit, 8193 in all.
  over.append(kRoutingTraceMaxLine + 1 - over.size(), ' ');
  // Written in pieces, as a pipe hands it over.
  trace_.Write(over.substr(0, 3000));
  // The rest of the overlong line, its newline and a good line arrive in one block. Discarding has
  // to carry over from the previous Write and stop at that newline, or 5002 would be lost as well.
  trace_.Write(over.substr(3000) + "\n" + Line(5002));
  VuruRoutingReport r = Snap();
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].source_port, 5000);
  EXPECT_EQ(r.events[1].source_port, 5002);
  EXPECT_EQ(r.ignored_console_lines, 1u);
}

TEST_F(RoutingTraceTest, WithoutAGoodResetEveryLineIsIgnored) {
  trace_.Write(Line(1) + Line(2));
  EXPECT_FALSE(Snap().available);
  EXPECT_EQ(Snap().ignored_console_lines, 2u);
  // A Reset that can't read its config still starts a new count: the expected total below is 1,
  // not 3.
  trace_.Reset("{not json");
  trace_.Write(Line(3));
  VuruRoutingReport r = Snap();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.ignored_console_lines, 1u);
  EXPECT_TRUE(r.events.empty());
}

TEST_F(RoutingTraceTest, LinesThatDoNotParse) {
  trace_.Reset(kConfig);
  const std::string_view bad[] = {
      "2026/12/15 from 10.0.0.2 accepted tcp:example.com:443",       // source without a port
      "2026/12/15 from 10.0.0.2:5 Accepted tcp:example.com:443",     // letter case
      "2026/12/15 from 10.0.0.2:5 accepted icmp:example.com:443",    // network
      "2026/12/15 from 10.0.0.2:5 accepted tcp:example.com",         // destination port
      "2026/12/15 10.0.0.2:5 accepted tcp:example.com:443",          // no "from "
      "2026/12/15 from 10.0.0.2:5 accepted",                         // too few words
  };
  for (std::string_view line : bad) trace_.Write(std::string(line) + "\n");
  VuruRoutingReport r = Snap();
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.ignored_console_lines, std::size(bad));
}

TEST_F(RoutingTraceTest, BracketsOutputsAndRules) {
  trace_.Reset(kConfig);
  struct Case {
    std::string_view rest, output, route, channel, decision;
  };
  // The arrow in the brackets decides the decision: "->" is a routing rule, ">>" the default
  // outbound, "==>" a platform override, and anything else is not exposed. The tag after it
  // decides output, route and channel separately, so "nowhere" still counts as a routing rule
  // although its output is unknown. Unreadable brackets still leave an event, which keeps the
  // indexes below in step with this table.
  const Case cases[] = {
      {"accepted tcp:a.example:443 [tun-in -> out-main]", "outbound-1 (vless)", "tunnel",
       "out-main", "routing_rule"},
      {"accepted udp:8.8.*.*:53 [tun-in >> direct]", "outbound-2 (freedom)", "direct", "direct",
       "default_outbound"},
      {"accepted tcp:b.example:80 [tun-in ==> chained]", "outbound-3 (freedom)", "unknown", "",
       "platform_override"},
      {"rejected tcp:c.example:80 [block]", "outbound-4 (blackhole)", "blocked", "block",
       "not_exposed"},
      {"accepted udp:d.example:53 [ tun-in -> dns-out ]", "outbound-5 (dns)", "dns", "",
       "routing_rule"},
      {"accepted tcp:e.example:1 [tun-in ~> odd]", "outbound-6 (other)", "unknown", "",
       "not_exposed"},
      {"accepted tcp:f.example:1 [tun-in -> nowhere]", "unknown", "unknown", "", "routing_rule"},
      {"accepted tcp:g.example:1 [two words]", "unknown", "unknown", "", "not_exposed"},
      {"accepted tcp:h.example:1 [unclosed", "unknown", "unknown", "", "not_exposed"},
  };
  int port = 100;
  for (const Case& c : cases) trace_.Write(Line(++port, c.rest));
  VuruRoutingReport r = Snap();
  ASSERT_EQ(r.events.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].rest);
    EXPECT_EQ(r.events[i].output, cases[i].output);
    EXPECT_EQ(r.events[i].route, cases[i].route);
    EXPECT_EQ(r.events[i].channel, cases[i].channel);
    EXPECT_EQ(r.events[i].decision, cases[i].decision);
  }
  EXPECT_EQ(r.events[3].status, "rejected");
  ASSERT_EQ(r.configured_rules.size(), 3u);
  // A configured rule shows "direct" in the parentheses, where an event through the same outbound
  // shows its protocol, "freedom".
  EXPECT_EQ(r.configured_rules[0].output, "outbound-2 (direct)");
  // Conditions list the names of the matching fields without their values, and leave out the
  // outbound tag.
  EXPECT_EQ(r.configured_rules[0].conditions,
            (std::vector<std::string>{"domain", "port", "inboundTag"}));
  EXPECT_TRUE(r.configured_rules[1].balancer);
  EXPECT_EQ(r.configured_rules[2].output, "");
  const nlohmann::ordered_json j = RoutingReportJson(r);
  // The JSON leaves out members that say nothing: a balancer rule has no output, and a plain rule
  // has no balancer flag.
  EXPECT_FALSE(j["configuredRules"][1].contains("output"));
  EXPECT_FALSE(j["configuredRules"][0].contains("balancer"));
  EXPECT_EQ(j["limitations"].size(), 5u);
}

TEST_F(RoutingTraceTest, AliasesAreStableWithinARunAndChangeWithTheNext) {
  trace_.Reset(kConfig);
  // The first two lines differ in port alone and must share an alias, so the port is not part of
  // what is aliased.
  trace_.Write(Line(1, "accepted tcp:same.example:443") + Line(2, "accepted tcp:same.example:80") +
               Line(3, "accepted tcp:other.example:443"));
  VuruRoutingReport first = Snap();
  ASSERT_EQ(first.events.size(), 3u);
  EXPECT_EQ(first.events[0].destination_alias, first.events[1].destination_alias);
  EXPECT_NE(first.events[0].destination_alias, first.events[2].destination_alias);
  EXPECT_EQ(first.events[0].destination_alias.size(), std::string("endpoint-").size() + 16);
  EXPECT_EQ(first.events[0].destination_alias.find("same"), std::string::npos);
  // The config is the same, so the alias can change only through the new key that Reset makes.
  trace_.Reset(kConfig);
  trace_.Write(Line(1, "accepted tcp:same.example:443"));
  EXPECT_NE(Snap().events[0].destination_alias, first.events[0].destination_alias);
}

TEST_F(RoutingTraceTest, SnapshotLeavesOutEventsOlderThanTenMinutes) {
  trace_.Reset(kConfig);
  trace_.Write(Line(1));
  // Leaves the first event 601 seconds old at the snapshot, one second outside the window.
  clock_.Advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  trace_.Write(Line(2));
  VuruRoutingReport r = Snap();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].source_port, 2);
}

TEST_F(RoutingTraceTest, OwnersAreReadOncePerWriteAndAtMostEvery100ms) {
  // The remote field can stay empty because the logged destination is a domain name, and the
  // matcher compares remotes only for addresses, prefixes and masks.
  owners_ = {{"tcp", "10.0.0.2", 40, "", 7}, {"tcp", "10.0.0.2", 41, "", 8}};
  trace_.Reset(kConfig);
  // Three lines in one block cost one table read and two name lookups, for pids 7 and 8; the
  // repeated port 40 reuses the cached name.
  trace_.Write(Line(40) + Line(40) + Line(41));
  EXPECT_EQ(owner_reads_, 1);
  EXPECT_EQ(name_lookups_, 2) << "one lookup per pid per owner read";
  clock_.Advance(std::chrono::milliseconds(99));
  trace_.Write(Line(40));
  EXPECT_EQ(owner_reads_, 1);
  // Brings the cached table to exactly 100 ms, the age at which it must be read again; at 99 ms it
  // was still used.
  clock_.Advance(std::chrono::milliseconds(1));
  trace_.Write(Line(40));
  EXPECT_EQ(owner_reads_, 2);
  VuruRoutingReport r = Snap();
  EXPECT_EQ(r.events[0].pid, 7u);
  EXPECT_EQ(r.events[0].process, "game.exe");
  EXPECT_EQ(r.events[0].attribution, kTcpSocketSnapshot);
  EXPECT_EQ(r.events[2].pid, 8u);
  EXPECT_EQ(r.events[2].process, "");
  // Port 40 was written four times in all, hence tunnel=4 for game.exe. The single event of pid 8
  // has no name and falls into the group for undetermined processes.
  const std::string summary = vuruRoutingSummary(r);
  EXPECT_NE(summary.find("[процесс не определён]: direct=0, tunnel=1, blocked=0, unknown=0\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("game.exe: direct=0, tunnel=4, blocked=0, unknown=0\n"),
            std::string::npos);
}

TEST(RoutingTraceSnapshot, NoTraceAndNoEvents) {
  VuruRoutingReport r = VuruRoutingTrace::Snapshot(nullptr, "idle", Clock::System().Now());
  EXPECT_FALSE(r.available);
  const nlohmann::ordered_json j = RoutingReportJson(r);
  // A time that was never set is written as this zero date, not as null or an empty string.
  EXPECT_EQ(j["captureStarted"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(j["events"].is_array());
  EXPECT_TRUE(j["configuredRules"].is_null());
  EXPECT_NE(vuruRoutingSummary(r).find("Недостаточно данных"), std::string::npos);
}

// The engine's standard output as it really arrives: a child process writing lines to a pipe.
TEST(RoutingTraceFeed, ReadsAChildsStandardOutputToItsEnd) {
  // Empty owner rows from a successful read make the attribution "socket not found" rather than
  // "table unavailable", whatever sockets the test machine has open.
  VuruRoutingTrace trace(Clock::System(),
                         {[] { return Result<std::vector<VuruSocketOwner>>(std::vector<VuruSocketOwner>{}); },
                          [](uint32_t) { return std::string(); }});
  trace.Reset(kConfig);
  platform::SpawnOptions o;
  o.exe = "/bin/sh";
  // "junk" comes last on purpose: once it has been counted as ignored, the 300 lines before it
  // have been taken too.
  o.argv = {"sh", "-c",
            "i=0; while [ $i -lt 300 ]; do echo \"t from 10.0.0.2:$((1000+i)) accepted "
            "tcp:x.example:443 [in -> out-main]\"; i=$((i+1)); done; echo junk"};
  o.stdout_spec.mode = platform::OutputMode::kPipe;
  Result<platform::Child> child = platform::Spawn(Context::Background(), o);
  ASSERT_TRUE(child) << child.error().Text();
  trace.Feed(child->TakeStdout());
  ASSERT_TRUE(platform::Wait(*child, Context::Background()));
  // The child's exit doesn't mean that the trace's reader thread has drained the pipe, so the test
  // polls for the last line instead of checking at once.
  ASSERT_TRUE(vantora::testing::Eventually([&] {
    return VuruRoutingTrace::Snapshot(&trace, "connected", Clock::System().Now())
               .ignored_console_lines == 1;
  }));
  VuruRoutingReport r = VuruRoutingTrace::Snapshot(&trace, "connected", Clock::System().Now());
  EXPECT_EQ(r.events.size(), 300u);
  EXPECT_EQ(r.events.front().attribution, kSocketNotFound);
}

}  // namespace
}  // namespace vantora::vuru
