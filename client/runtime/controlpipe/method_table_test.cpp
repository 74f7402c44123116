// The method table: every name once, and every method's deadlines nested from the window program
// inwards, so that each inner timeout reaches its outer waiter as a reply.
#include "client/runtime/controlpipe/method_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vantora::controlpipe {
namespace {

using std::chrono::seconds;

TEST(MethodTableTest, EveryNameOnceAndFoundExactly) {
  std::set<std::string_view> names;
  for (const Method& m : kMethods) {
    EXPECT_TRUE(names.insert(m.name).second) << m.name;
    EXPECT_EQ(FindMethod(m.name), &m) << m.name;
  }
  EXPECT_EQ(FindMethod("Status"), nullptr);
  EXPECT_EQ(FindMethod("network_unknown"), nullptr);
  EXPECT_EQ(FindMethod(""), nullptr);
}

TEST(MethodTableTest, TheDeadlinesNestFromTheWindowInwards) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(std::string(m.name));
    EXPECT_GT(m.watchdog, seconds(0));
    if (m.input == InputRule::kLocal) {
      // Served by the per-request client itself: no budget of its own, no window wait.
      EXPECT_EQ(m.client, seconds(0));
      EXPECT_EQ(m.window, seconds(0));
      continue;
    }
    EXPECT_GT(m.client, m.watchdog);
    if (m.window > seconds(0)) {
      EXPECT_GT(m.window, m.client);
    }
    if (m.operation > seconds(0)) {
      EXPECT_GT(m.watchdog, m.operation);
    }
  }
}

// Only the VPN session's methods carry a deadline of the session's own, and every one of them does.
TEST(MethodTableTest, SessionMethodsAndOnlyThemHaveAnOperationDeadline) {
  int session = 0;
  for (const Method& m : kMethods) {
    SCOPED_TRACE(std::string(m.name));
    EXPECT_EQ(m.family == Family::kVuruVPN, m.operation > seconds(0));
    session += m.family == Family::kVuruVPN;
  }
  EXPECT_EQ(session, 10);
}

// The per-request client's one rule (120 s for the reports, 90 s for the other session methods,
// 40 s for the rest; 80 s for the stops and 190 s for the TUN connect), except where the session
// may work longer than the rule lets the client wait.
TEST(MethodTableTest, ClientBudgetsFollowTheRuleUnlessTheSessionOutlastsIt) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(std::string(m.name));
    if (m.input == InputRule::kLocal) continue;
    seconds rule = m.family == Family::kVuruVPN ? seconds(90) : seconds(40);
    if (m.name == "save_vuru_report" || m.name == "collect_vuru_report") rule = seconds(120);
    if (m.name == "stop" || m.name == "stop_tun_session" ||
        m.name == "stop_managed_tun_operation") {
      rule = seconds(80);
    }
    if (m.name == "connect_tun_profile") rule = seconds(190);
    if (m.operation >= rule) {
      EXPECT_GT(m.client, m.operation);
    } else {
      EXPECT_EQ(m.client, rule);
    }
  }
}

TEST(MethodTableTest, TheWindowAsksTheSessionTheUpdateAndTheHostIdentityOnly) {
  std::set<std::string_view> asked;
  for (const Method& m : kMethods) {
    if (m.window > seconds(0)) asked.insert(m.name);
  }
  const std::set<std::string_view> want = {
      "update.apply",         "update.status",         "save_vuru_report",
      "collect_vuru_report",  "host_identity",         "connect_vuru_vpn",
      "vuru_vpn_status",      "stop_vuru_vpn",         "release_vuru_protection",
      "set_vuru_strict_mode", "set_vuru_auto_connect", "retry_vuru_vpn",
      "resolve_vuru_conflict"};
  EXPECT_EQ(asked, want);
  EXPECT_EQ(WindowWait("connect_vuru_vpn"), seconds(120));
  EXPECT_EQ(WindowWait("start_profile"), seconds(0));
}

}  // namespace
}  // namespace vantora::controlpipe
