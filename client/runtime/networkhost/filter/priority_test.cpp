/*
 * Exercises CheckPrioritySafety on hand-built filters and sublayers, without opening a session.
 * The table test starts each case from the same competing hard permit and applies one edit, so a
 * changed verdict comes from that edit. The second test covers which of several filters is
 * reported, the exact failure text, an empty filter list and a missing own sublayer.
 */
#include "client/runtime/networkhost/filter/priority.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/runtime/networkhost/filter/test_support.h"

namespace vantora::networkhost::filter {
namespace {

using platform::kWfpActionBlock;
using platform::kWfpActionCalloutInspection;
using platform::kWfpActionCalloutTerminating;
using platform::kWfpActionCalloutUnknown;
using platform::kWfpActionPermit;
using platform::kWfpConditionFlagIsLoopback;
using platform::kWfpFlagClearActionRight;
using platform::kWfpFlagDisabled;
using platform::kWfpLayerAleAuthConnectV4;
using platform::kWfpLayerAleAuthConnectV6;
using platform::kWfpLayerAleAuthRecvAcceptV4;
using platform::kWfpLayerAleAuthRecvAcceptV6;
using platform::WfpCondition;
using platform::WfpField;
using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpMatch;
using platform::WfpSublayer;
using testing::Key;
using testing::Sublayer;

// Numbers for Key(). kUnlisted is deliberately left out of the sublayer list below; the duplicated
// sublayer uses a plain 5.
constexpr uint8_t kOwn = 1, kTop = 2, kLower = 3, kUnlisted = 4;

// A foreign hard permit on the IPv4 connect layer in the top-weight sublayer.
WfpFilter HardPermit() {
  // No conditions are set, so the loopback exemption cannot apply until a case adds some.
  WfpFilter filter;
  filter.key = Key(0x40);
  filter.layer = kWfpLayerAleAuthConnectV4;
  filter.sublayer = Key(kTop);
  filter.action = kWfpActionPermit;
  filter.flags = kWfpFlagClearActionRight;
  return filter;
}

// The value always carries the loopback bit, so the match type alone decides whether LoopbackOnly
// accepts the condition.
WfpCondition Loopback(WfpMatch match) {
  WfpCondition condition;
  condition.field = WfpField::kFlags;
  condition.match = match;
  condition.value = kWfpConditionFlagIsLoopback;
  return condition;
}

TEST(PrioritySafetyTest, WhichFiltersCompete) {
  // edit turns the HardPermit baseline into the filter of the case; competes tells whether a
  // conflict must come back.
  struct Case {
    const char* name;
    std::function<void(WfpFilter&)> edit;
    bool competes;
  };
  // "soft permit" zeroes the flags and so drops kWfpFlagClearActionRight, the one flag the
  // baseline has. "disabled" adds its bit with |= instead: the permit stays hard, and only the
  // disabled bit can explain the verdict.
  const Case cases[] = {
      {"hard permit at 65535", [](auto&) {}, true},
      {"on the IPv6 connect layer", [](auto& f) { f.layer = kWfpLayerAleAuthConnectV6; }, true},
      {"block", [](auto& f) { f.action = kWfpActionBlock; }, false},
      {"soft permit", [](auto& f) { f.flags = 0; }, false},
      {"terminating callout", [](auto& f) { f.action = kWfpActionCalloutTerminating; }, true},
      {"unknown callout", [](auto& f) { f.action = kWfpActionCalloutUnknown; }, true},
      {"inspection callout", [](auto& f) { f.action = kWfpActionCalloutInspection; }, false},
      {"weight 65534", [](auto& f) { f.sublayer = Key(kLower); }, false},
      {"sublayer not listed", [](auto& f) { f.sublayer = Key(kUnlisted); }, true},
      {"sublayer listed twice", [](auto& f) { f.sublayer = Key(5); }, true},
      {"own sublayer", [](auto& f) { f.sublayer = Key(kOwn); }, false},
      {"disabled", [](auto& f) { f.flags |= kWfpFlagDisabled; }, false},
      {"accept layer", [](auto& f) { f.layer = kWfpLayerAleAuthRecvAcceptV4; }, false},
      {"loopback ALL_SET", [](auto& f) { f.conditions = {Loopback(WfpMatch::kFlagsAllSet)}; },
       false},
      {"loopback ANY_SET", [](auto& f) { f.conditions = {Loopback(WfpMatch::kFlagsAnySet)}; },
       true},
      {"one of two flags conditions ANY_SET",
       [](auto& f) {
         // The ALL_SET condition comes first, so this fails if LoopbackOnly settles on the first
         // flags condition it accepts.
         f.conditions = {Loopback(WfpMatch::kFlagsAllSet), Loopback(WfpMatch::kFlagsAnySet)};
       },
       true},
      {"loopback ALL_SET beside a port condition",
       [](auto& f) {
         // The match type is left at its default, since LoopbackOnly skips this condition by its
         // field.
         WfpCondition port;
         port.field = WfpField::kRemotePort;
         port.value = 443;
         f.conditions = {port, Loopback(WfpMatch::kFlagsAllSet)};
       },
       false},
  };
  // 65535 is the largest uint16_t, so kTop can only tie with the own sublayer, and a tie competes.
  // kLower is the nearest weight that does not. Sublayer 5 has weight 10 and would be passed over
  // if it were listed once, so its case rests on the duplicate alone.
  const WfpSublayer own = Sublayer(kOwn, 65535);
  // Sublayer 5 is listed twice, first at a low weight.
  const std::vector<WfpSublayer> sublayers = {own, Sublayer(kTop, 65535), Sublayer(kLower, 65534),
                                              Sublayer(5, 10), Sublayer(5, 10)};
  for (const Case& c : cases) {
    // Built anew for each case, so edits do not add up.
    WfpFilter filter = HardPermit();
    c.edit(filter);
    auto result = CheckPrioritySafety(own, sublayers, {filter});
    ASSERT_TRUE(result) << c.name;
    // ASSERT and not EXPECT: the lines below dereference the optional, which must hold a value by
    // then.
    ASSERT_EQ(result->has_value(), c.competes) << c.name;
    if (c.competes) {
      EXPECT_TRUE((*result)->error.Is(ErrVuruPriorityConflict)) << c.name;
      EXPECT_EQ((*result)->sublayer, filter.sublayer) << c.name;
    }
  }
}

TEST(PrioritySafetyTest, TheFirstCompetingFilterIsNamed) {
  const WfpSublayer own = Sublayer(kOwn, 65535);
  // First in the list but unable to override, so the report has to move on to the permit behind
  // it.
  WfpFilter block = HardPermit();
  block.action = kWfpActionBlock;
  WfpFilter permit = HardPermit();
  // Sixteen different bytes, so a swapped or misplaced byte shows in the text. The first four, 0f
  // 1e 2d 3c, must print as 0F1E2D3C.
  permit.key = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  // Competes as well, but under the key Key(0x40); reporting it instead would change the rule
  // text.
  WfpFilter later = HardPermit();
  auto result = CheckPrioritySafety(own, {own, Sublayer(kTop, 65535)}, {block, permit, later});
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ((*result)->error.Text(),
            "traffic_filter_competing_priority: layer=FWPM_LAYER_ALE_AUTH_CONNECT_V4 "
            "rule={0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");

  EXPECT_FALSE(CheckPrioritySafety(own, {own}, {}).value().has_value());
  // The permit would compete, yet the missing own sublayer is reported, because it is tested
  // before any filter is looked at.
  auto no_own = CheckPrioritySafety(std::nullopt, {own}, {permit});
  ASSERT_FALSE(no_own);
  EXPECT_EQ(no_own.error().Text(), "recovery_record_invalid");
}

}  // namespace
}  // namespace vantora::networkhost::filter
