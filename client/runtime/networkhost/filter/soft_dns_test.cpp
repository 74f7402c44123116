/*
 * Covers the DNS admission check at two levels: the decision on in-memory listings, and the full
 * path through the emulated engine. The table begins with a sublayer and a filter that conflict
 * and changes one property per case. The engine test stores the same pair and expects
 * CheckSoftDnsConflict to find it through a session of its own.
 */
#include "client/runtime/networkhost/filter/soft_dns.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/runtime/networkhost/filter/priority.h"
#include "client/runtime/networkhost/filter/test_support.h"

namespace vantora::networkhost::filter {
namespace {

using platform::WfpCondition;
using platform::WfpFilter;
using platform::WfpSublayer;
using testing::Key;

// Number 7 ties this sublayer to DnsBlock, whose filter refers to Key(7). The helper names it
// "sublayer 7", so the name has to be replaced.
WfpSublayer TunSublayer(uint16_t weight) {
  WfpSublayer sublayer = testing::Sublayer(7, weight);
  sublayer.name = "sing-tun";
  return sublayer;
}

WfpCondition RemotePort(uint64_t port) {
  WfpCondition condition;
  condition.field = platform::WfpField::kRemotePort;
  condition.match = platform::WfpMatch::kEqual;
  condition.value = port;
  return condition;
}

// A block of remote port 53 on the IPv4 connect layer in the "sing-tun" sublayer.
WfpFilter DnsBlock() {
  // Rule supplies an enabled block on the IPv4 connect layer. Its filter weight of 1 plays no
  // part, as only the sublayer's weight is compared.
  WfpFilter filter = testing::Rule(70, Key(7));
  filter.conditions = {RemotePort(53)};
  return filter;
}

TEST(SoftDnsConflictTest, WhatRefusesTheConnection) {
  // edit may change the sublayer, the filter or both before the check; conflict is the expected
  // verdict.
  struct Case {
    const char* name;
    uint16_t weight;
    std::function<void(WfpSublayer&, WfpFilter&)> edit;
    bool conflict;
  };
  // "another name" shows that the name is compared whole and not as a prefix. "a second condition"
  // keeps the port 53 condition and fails on the count, while "port 54" replaces it and fails on
  // the value.
  const Case cases[] = {
      {"top-weight DNS block", 65535, [](auto&, auto&) {}, true},
      {"on the IPv6 connect layer", 65535,
       [](auto&, auto& f) { f.layer = platform::kWfpLayerAleAuthConnectV6; }, true},
      {"weight 65534", 65534, [](auto&, auto&) {}, false},
      {"another name", 65535, [](auto& s, auto&) { s.name = "sing-tun2"; }, false},
      {"a permit", 65535, [](auto&, auto& f) { f.action = platform::kWfpActionPermit; }, false},
      {"disabled", 65535, [](auto&, auto& f) { f.flags |= platform::kWfpFlagDisabled; }, false},
      {"a second condition", 65535, [](auto&, auto& f) { f.conditions.push_back(RemotePort(54)); },
       false},
      {"port 54", 65535, [](auto&, auto& f) { f.conditions = {RemotePort(54)}; }, false},
      {"not equal to 53", 65535,
       [](auto&, auto& f) { f.conditions[0].match = platform::WfpMatch::kNotEqual; }, false},
      {"local port 53", 65535,
       [](auto&, auto& f) { f.conditions[0].field = platform::WfpField::kLocalPort; }, false},
      {"accept layer", 65535,
       [](auto&, auto& f) { f.layer = platform::kWfpLayerAleAuthRecvAcceptV4; }, false},
      {"in another sublayer", 65535, [](auto&, auto& f) { f.sublayer = Key(8); }, false},
  };
  for (const Case& c : cases) {
    WfpSublayer sublayer = TunSublayer(c.weight);
    WfpFilter filter = DnsBlock();
    c.edit(sublayer, filter);
    // Sublayer 8 has the top weight but not the suspect name, so a filter moved there must not
    // count.
    Status result = SoftDnsConflict({testing::Sublayer(8, 65535), sublayer}, {filter});
    EXPECT_EQ(!result, c.conflict) << c.name;
    if (!result) {
      // The whole text, which also pins that no layer or rule is appended.
      EXPECT_EQ(result.error().Text(), "traffic_filter_competing_priority") << c.name;
    }
  }
}

class SoftDnsEngineTest : public testing::EngineTest {};

TEST_F(SoftDnsEngineTest, ChecksWhatTheEngineHolds) {
  // The fresh engine holds no suspect sublayer yet, so the check must pass.
  ASSERT_TRUE(CheckSoftDnsConflict(Context::Background()));
  auto session = testing::OpenSession();
  ASSERT_TRUE(session);
  // The sublayer goes in before the filter, which refers to it by key. This session stays open
  // while the check lists the engine through another one.
  ASSERT_TRUE(session->AddSublayer(TunSublayer(65535)));
  ASSERT_TRUE(session->AddFilter(DnsBlock()));
  Status result = CheckSoftDnsConflict(Context::Background());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrVuruPriorityConflict));

  // The conflicting pair is still stored, so getting "context canceled" shows that the context is
  // tested before the engine's content.
  ScopedContext ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  EXPECT_EQ(CheckSoftDnsConflict(ended.ctx).error().Text(), "context canceled");
}

}  // namespace
}  // namespace vantora::networkhost::filter
