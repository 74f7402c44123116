/*
 * Pins down how the engine's leftover WFP objects are recognised and deleted. The tests build up
 * in layers: one filter judged against an app id, then the choice of owned sublayers and their
 * filters from a dump, then a whole cleanup over the test machine's WFP state, and last a cleanup
 * driven through a fake vuruFirewall. Ownership is decided for a sublayer together with its
 * filters, so one doubtful filter in an otherwise owned sublayer stops the call before anything is
 * deleted. With remove=false the cleanup only reports what remains.
 */
#include "client/runtime/vuru/adapter/firewall.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "testing/vuru/adapter_test_support.h"

namespace vantora::vuru {
namespace {

using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpSublayer;
using testing::AddWfpObjects;
using testing::AppIdCondition;
using testing::XrayFilter;
using testing::XrayFilters;
using testing::XraySublayer;

// Both paths end in the same file name and differ in the folder, so a match on the name alone
// would confuse the two programs.
constexpr char kEngine[] = "/opt/vantora/engines/xray";
constexpr char kOtherEngine[] = "/opt/other/xray";

std::vector<uint8_t> AppId(const char* path) {
  return platform::WfpAppIdFromFileName(path).value();
}

TEST(VuruXrayRuleTest, KnownFiltersOnly) {
  const WfpSublayer sublayer = XraySublayer(1);
  const std::vector<uint8_t> app = AppId(kEngine);
  // The standard set must pass as a whole; the later tests count three such filters per sublayer.
  for (const WfpFilter& filter : XrayFilters(sublayer, kEngine)) {
    EXPECT_TRUE(vuruXrayRule(filter, app)) << filter.name;
  }
  // A known rule is also accepted on the inbound IPv6 layer, while the made-up layer key in the
  // cases below is refused.
  WfpFilter recv = XrayFilter(sublayer, "Xray TUN: block IPv6", platform::kWfpActionBlock);
  recv.layer = platform::kWfpLayerAleAuthRecvAcceptV6;
  EXPECT_TRUE(vuruXrayRule(recv, app));

  struct Case {
    const char* what;
    std::function<void(WfpFilter&)> change;
  } cases[] = {
      {"permit Xray with two conditions",
       [](WfpFilter& f) { f.conditions.push_back(f.conditions.front()); }},
      {"permit Xray for another program",
       [](WfpFilter& f) { f.conditions = {AppIdCondition(kOtherEngine)}; }},
      {"permit Xray as a block", [](WfpFilter& f) { f.action = platform::kWfpActionBlock; }},
      {"a provider", [](WfpFilter& f) { f.provider = testing::WfpKey(9); }},
      {"another layer", [](WfpFilter& f) { f.layer = testing::WfpKey(8); }},
      {"an unknown name", [](WfpFilter& f) { f.name = "Xray TUN: permit everything"; }},
  };
  // Each case starts from a fresh copy of the permit filter at index 1 and changes one property,
  // so a wrong acceptance points at that property alone.
  for (const Case& c : cases) {
    WfpFilter filter = XrayFilters(sublayer, kEngine)[1];
    c.change(filter);
    EXPECT_FALSE(vuruXrayRule(filter, app)) << c.what;
  }
  // The filter at index 0 passed unchanged above; one extra app condition is enough to make it
  // unknown, even though the condition names the engine itself.
  WfpFilter block_dns = XrayFilters(sublayer, kEngine)[0];
  block_dns.conditions.push_back(AppIdCondition(kEngine));
  EXPECT_FALSE(vuruXrayRule(block_dns, app));
  // A known name does not suffice: the action has to fit it, so a "block" rule that permits is
  // refused.
  WfpFilter block_ipv4 = XrayFilter(sublayer, "Xray TUN: block IPv4", platform::kWfpActionPermit);
  EXPECT_FALSE(vuruXrayRule(block_ipv4, app));
}

TEST(VuruOwnedWfpTest, OnlyTheEnginesSublayersAndAnAmbiguousOneStopsEverything) {
  const std::vector<uint8_t> app = AppId(kEngine);
  const WfpSublayer ours = XraySublayer(1);
  const WfpSublayer second = XraySublayer(2);
  const WfpSublayer other_program = XraySublayer(3);
  WfpSublayer with_provider = XraySublayer(4);
  with_provider.provider = testing::WfpKey(40);
  std::vector<WfpFilter> filters;
  // The sublayer with a provider gets the full set of engine filters, so its absence from the
  // result can only come from the provider.
  for (const WfpSublayer* s : std::vector<const WfpSublayer*>{&ours, &second, &with_provider}) {
    for (WfpFilter f : XrayFilters(*s, kEngine)) filters.push_back(f);
  }
  for (WfpFilter f : XrayFilters(other_program, kOtherEngine)) filters.push_back(f);
  // A foreign filter beside the other program's sublayer does not matter.
  filters.push_back(XrayFilter(other_program, "Something else", platform::kWfpActionBlock));

  auto owned = vuruOwnedWFP(app, {ours, second, other_program, with_provider}, filters);
  ASSERT_TRUE(owned) << owned.error().Text();
  // Four sublayers go in and two come out, in input order: the third holds filters for another
  // program and the fourth has a provider. Three filters for each owned sublayer make the six
  // below.
  ASSERT_EQ(owned->sublayers.size(), 2u);
  EXPECT_EQ(owned->sublayers[0].key, ours.key);
  EXPECT_EQ(owned->sublayers[1].key, second.key);
  EXPECT_EQ(owned->filters.size(), 6u);

  // One contradictory filter joins a sublayer that was owned a moment ago. The call must fail as a
  // whole instead of dropping that sublayer and returning the first one.
  filters.push_back(XrayFilter(second, "Xray TUN: block IPv4", platform::kWfpActionPermit));
  EXPECT_TRUE(
      vuruOwnedWFP(app, {ours, second}, filters).error().Is("vuru_wfp_ownership_ambiguous"));
}

class NativeFirewallTest : public ::testing::Test {
 protected:
  // Sublayer keys as text in dump order, which the exact comparison after a removal relies on.
  std::vector<std::string> Sublayers() {
    auto dump = platform::wfp_test::DumpWfp();
    EXPECT_TRUE(dump);
    std::vector<std::string> names;
    for (const WfpSublayer& s : dump->sublayers) names.push_back(platform::WfpGuidText(s.key));
    return names;
  }
  // Counts the filters of all sublayers, foreign ones included, so the expected numbers below are
  // totals. They hold only when a test starts without WFP objects.
  size_t Filters() { return platform::wfp_test::DumpWfp()->filters.size(); }

  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
};

TEST_F(NativeFirewallTest, RemovesTheEnginesObjectsAndLeavesForeignOnes) {
  const WfpSublayer ours = XraySublayer(1);
  const WfpSublayer theirs = XraySublayer(2);
  const WfpSublayer unrelated = XraySublayer(3, "Other VPN");
  ASSERT_TRUE(AddWfpObjects(ours, XrayFilters(ours, kEngine)));
  ASSERT_TRUE(AddWfpObjects(theirs, XrayFilters(theirs, kOtherEngine)));
  // This filter carries the engine's app id but sits in a sublayer with a foreign name; it must
  // survive, since an app id alone does not prove ownership.
  ASSERT_TRUE(
      AddWfpObjects(unrelated, {XrayFilter(unrelated, "Other VPN: block", platform::kWfpActionBlock,
                                           {AppIdCondition(kEngine)})}));

  // The total is 3 filters of the engine, 3 of the other program and 1 unrelated, which makes 7.
  // Removing the engine's sublayer must leave 3 + 1 = 4.
  EXPECT_TRUE(vuruNativeFirewall(ctx_, kEngine, /*remove=*/false).error().Is("vuru_wfp_remains"));
  EXPECT_EQ(Filters(), 7u);  // verify mode deletes nothing

  ASSERT_TRUE(vuruNativeFirewall(ctx_, kEngine, /*remove=*/true));
  EXPECT_EQ(Sublayers(), (std::vector<std::string>{platform::WfpGuidText(theirs.key),
                                                   platform::WfpGuidText(unrelated.key)}));
  EXPECT_EQ(Filters(), 4u);
  // Verify mode now succeeds although foreign sublayers are still present, so they do not count as
  // remains.
  EXPECT_TRUE(vuruNativeFirewall(ctx_, kEngine, /*remove=*/false));
  EXPECT_TRUE(vuruNativeFirewall(ctx_, kEngine, /*remove=*/true));  // nothing left: no change
}

TEST_F(NativeFirewallTest, AnAmbiguousSublayerIsLeftWhole) {
  const WfpSublayer ours = XraySublayer(1);
  std::vector<WfpFilter> filters = XrayFilters(ours, kEngine);
  // A fourth filter that does not fit the known rules turns the engine's own sublayer into an
  // ambiguous one.
  filters.push_back(XrayFilter(ours, "Xray TUN: permit DHCP", platform::kWfpActionPermit,
                               {AppIdCondition(kEngine)}));
  ASSERT_TRUE(AddWfpObjects(ours, filters));
  EXPECT_TRUE(vuruNativeFirewall(ctx_, kEngine, /*remove=*/true)
                  .error()
                  .Is("vuru_wfp_ownership_ambiguous"));
  // All 3 + 1 filters and the sublayer are still there: the recognised filters are not deleted
  // ahead of the refusal.
  EXPECT_EQ(Filters(), 4u);
  EXPECT_EQ(Sublayers().size(), 1u);
}

TEST_F(NativeFirewallTest, AFailedDeletionLeavesEverythingInPlace) {
  const WfpSublayer ours = XraySublayer(1);
  ASSERT_TRUE(AddWfpObjects(ours, XrayFilters(ours, kEngine)));
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule("wfp.delete", win::kErrorAccessDenied, 2)));
  Status removed = vuruNativeFirewall(ctx_, kEngine, /*remove=*/true);
  ASSERT_FALSE(removed);
  // The system's code has to reach the caller unchanged, so that a denied deletion can be told
  // from other failures.
  EXPECT_TRUE(removed.error().HasWinCode(win::kErrorAccessDenied));
  EXPECT_EQ(Filters(), 3u);  // the transaction was aborted
}

// A session view whose deletions answer with a chosen code for the objects named in it, as if
// another cleanup had removed them a moment before.
class RacingFirewall : public vuruFirewall {
 public:
  RacingFirewall(std::vector<WfpSublayer> sublayers, std::vector<WfpFilter> filters)
      : sublayers_(std::move(sublayers)), filters_(std::move(filters)) {}
  // Returns a copy of the list given at construction. Deletions do not shrink it, so the tests
  // look at `deleted` to see what happened.
  Result<std::vector<WfpFilter>> ConfiguredRules() override { return filters_; }
  Result<std::vector<WfpSublayer>> Sublayers() override { return sublayers_; }
  Status DeleteRule(const WfpGuid& key) override { return Delete(key); }
  Status DeleteSublayer(const WfpGuid& key) override { return Delete(key); }

  std::map<WfpGuid, uint32_t> gone;  // key -> the code its deletion reports
  // Keys of successful deletions in call order, filters and sublayers in one list, which makes the
  // order between them testable.
  std::vector<WfpGuid> deleted;

 private:
  // A key listed in `gone` reports its code and is not recorded; any other key is recorded and
  // succeeds.
  Status Delete(const WfpGuid& key) {
    if (auto it = gone.find(key); it != gone.end()) return Error::Win(it->second, "gone");
    deleted.push_back(key);
    return OkStatus();
  }
  std::vector<WfpSublayer> sublayers_;
  std::vector<WfpFilter> filters_;
};

TEST(VuruCleanFirewallTest, ObjectsAlreadyGoneCountAsDeleted) {
  const WfpSublayer ours = XraySublayer(1);
  std::vector<WfpFilter> filters = XrayFilters(ours, kEngine);
  // Distinct keys (100, 101, 102) let `gone` pick out a single filter and let `deleted` show which
  // ones were reached.
  for (size_t i = 0; i < filters.size(); ++i) filters[i].key = testing::WfpKey(100 + i);
  for (uint32_t code :
       {win::kErrorNotFound, platform::kFwpNotFound, platform::kFwpProviderNotFound}) {
    RacingFirewall firewall({ours}, filters);
    firewall.gone[filters[0].key] = code;
    ASSERT_TRUE(vuruCleanFirewall(firewall, AppId(kEngine), /*remove=*/true)) << code;
    // The first filter is missing because its deletion reported it gone, yet the cleanup went on.
    // The sublayer comes last, since WFP refuses to delete a sublayer that filters still refer to.
    EXPECT_EQ(firewall.deleted, (std::vector<WfpGuid>{filters[1].key, filters[2].key, ours.key}));
  }
  // These two codes also speak of a missing object but are not accepted as "already gone": the
  // cleanup fails at the first filter and attempts no further successful deletion.
  for (uint32_t code : {platform::kFwpFilterNotFound, platform::kFwpSublayerNotFound}) {
    RacingFirewall firewall({ours}, filters);
    firewall.gone[filters[0].key] = code;
    Status cleaned = vuruCleanFirewall(firewall, AppId(kEngine), /*remove=*/true);
    ASSERT_FALSE(cleaned);
    EXPECT_TRUE(cleaned.error().HasWinCode(code));
    EXPECT_TRUE(firewall.deleted.empty());
  }
}

}  // namespace
}  // namespace vantora::vuru
