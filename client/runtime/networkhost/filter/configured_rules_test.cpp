#include "client/runtime/networkhost/filter/configured_rules.h"

#include <gtest/gtest.h>

#include "client/runtime/networkhost/filter/test_support.h"
#include "client/runtime/platform/machine/faults.h"

namespace vantora::networkhost::filter {
namespace {

using platform::WfpFilter;
using platform::WfpWeight;
using platform::WfpWeightType;
using testing::EngineTest;
using testing::Key;
using testing::OpenSession;
using testing::Rule;
using testing::Sublayer;

// Adds `count` filters to sublayer 1 in one transaction.
void Seed(platform::WfpSession& session, int count) {
  // A failed ASSERT leaves just this helper, not the calling test, which goes on with fewer
  // filters but is still reported as failed. The sublayer comes first because the filters refer to
  // it.
  ASSERT_TRUE(session.BeginTransaction(false));
  ASSERT_TRUE(session.AddSublayer(Sublayer(1, 100)));
  for (int n = 0; n < count; ++n) ASSERT_TRUE(session.AddFilter(Rule(100 + n, Key(1), 7)));
  ASSERT_TRUE(session.CommitTransaction());
}

// A listing that hands out `filters` in pages of `page_size` (which may exceed what was asked
// for, as a faulty engine might) and fails on call `fail_at` (1-based; 0: never).
class ScriptedListing final : public platform::WfpFilterEnum {
 public:
  ScriptedListing(size_t count, size_t page_size, int fail_at = 0)
      : count_(count), page_size_(page_size), fail_at_(fail_at) {}

  Result<std::vector<WfpFilter>> Next(uint32_t /*max_entries*/) override {
    // Counted before the failure test, so `fail_at` 1 means the first call and 0 never matches.
    ++calls;
    if (calls == fail_at_) return Error::Win(0x80320001, "page failed");
    std::vector<WfpFilter> page;
    // `next_` carries over between calls. Once it reaches `count_` the page stays empty, which is
    // the sign that ends the listing.
    for (; next_ < count_ && page.size() < page_size_; ++next_) {
      WfpFilter filter;
      // The weight is the filter's index, so the last record shows whether the pages were joined
      // completely and in order.
      filter.weight = WfpWeight::Uint64(next_);
      page.push_back(filter);
    }
    return page;
  }

  int calls = 0;

 private:
  size_t count_;
  size_t page_size_;
  int fail_at_;
  size_t next_ = 0;
};

TEST(ConfiguredPagesTest, PagesUpToTheCeiling) {
  struct Case {
    const char* name;
    size_t count;
    size_t page_size;
    int fail_at;
    const char* error;  // nullptr: every filter comes back
    int calls;          // listing calls made
  };
  // The call counts follow from the page sizes. 250 filters by 37 make six full pages (222), one
  // of 28 and an empty one, hence 8. At the ceiling, 163 pages of 100 and one of 84 are followed
  // by the empty page, hence 165. One filter more fails on the 164th page, before the end is seen.
  const Case cases[] = {
      {"37 then an empty page", 37, 100, 0, nullptr, 2},
      {"a short page does not end the listing", 250, 37, 0, nullptr, 8},
      {"exactly the ceiling", 16384, 100, 0, nullptr, 165},
      {"one over the ceiling", 16385, 100, 0, "wfp configured enumeration limit", 164},
      {"a page over 100", 101, 101, 0, "wfp configured enumeration bounds", 1},
      {"a failing second page", 250, 100, 2, "page failed", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedListing listing(c.count, c.page_size, c.fail_at);
    Result<std::vector<WfpFilter>> rules = ReadConfiguredPages(listing);
    // Checked for failures too: after an error the loop must not ask for another page.
    EXPECT_EQ(listing.calls, c.calls);
    if (c.error == nullptr) {
      ASSERT_TRUE(rules) << rules.error().Text();
      ASSERT_EQ(rules->size(), c.count);
      EXPECT_EQ(rules->back().weight, WfpWeight::Uint64(c.count - 1));
    } else {
      ASSERT_FALSE(rules);
      EXPECT_EQ(rules.error().Text(), c.error);
    }
  }
}

class ConfiguredRulesTest : public EngineTest {};

TEST_F(ConfiguredRulesTest, ThirtySevenFiltersGiveThirtySevenRecords) {
  auto session = OpenSession();
  ASSERT_TRUE(session);
  Seed(*session, 37);
  Result<std::vector<WfpFilter>> rules = ConfiguredRules(session.get());
  ASSERT_TRUE(rules) << rules.error().Text();
  ASSERT_EQ(rules->size(), 37u);
  // Filter n was added with key 100 + n, so this also fixes the order of the records.
  for (int n = 0; n < 37; ++n) EXPECT_EQ((*rules)[n].key, Key(100 + n));
}

TEST_F(ConfiguredRulesTest, WeightAsRequestedOrElseAsEffective) {
  struct Case {
    const char* name;
    WfpWeight requested;
    std::optional<uint64_t> forced_effective;
    std::optional<uint64_t> configured;  // nullopt: ErrRequestedWeightMissing
    uint64_t effective;
  };
  // The first two cases separate the two views: with 9 forced, the plain listing says 9 and the
  // configured one 200. An 8-bit weight of 3 becomes 3 << 60, as it fills the top four bits of the
  // 64-bit weight. The last case fails only in the configured view; the plain listing still
  // returns its effective 0.
  const Case cases[] = {
      {"64-bit 200, engine says 9", WfpWeight::Uint64(200), 9, 200, 9},
      {"64-bit 200 as it stands", WfpWeight::Uint64(200), std::nullopt, 200, 200},
      {"8-bit 3 keeps the engine's", WfpWeight::Uint8(3), std::nullopt, 3ull << 60, 3ull << 60},
      {"empty keeps the engine's", WfpWeight{}, 12, 12, 12},
      {"64-bit without a value", WfpWeight{WfpWeightType::kUint64, std::nullopt}, std::nullopt,
       std::nullopt, 0},
  };
  uint16_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case lets sublayer 1 be added again and keeps earlier filters out, so
    // exactly one record is expected. It is declared before the session and therefore outlives it.
    platform::machine_test::TempMachineRoot root;
    auto session = OpenSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->AddSublayer(Sublayer(1, 100)));
    WfpFilter filter = Rule(++n, Key(1));
    filter.weight = c.requested;
    ASSERT_TRUE(session->AddFilter(filter));
    if (c.forced_effective) {
      // The override names the filter by key, so it comes after the filter has been added.
      ASSERT_TRUE(platform::wfp_test::SetWfpEffectiveWeight(filter.key, *c.forced_effective));
    }
    Result<std::vector<WfpFilter>> effective = EffectiveRules(session.get());
    ASSERT_TRUE(effective && effective->size() == 1);
    EXPECT_EQ(effective->front().weight, WfpWeight::Uint64(c.effective));

    Result<std::vector<WfpFilter>> configured = ConfiguredRules(session.get());
    if (!c.configured) {
      ASSERT_FALSE(configured);
      EXPECT_EQ(configured.error().Text(), "wfp requested weight missing");
      continue;
    }
    ASSERT_TRUE(configured) << configured.error().Text();
    ASSERT_EQ(configured->size(), 1u);
    EXPECT_EQ(configured->front().weight, WfpWeight::Uint64(*c.configured));
    // Everything but the weight is the filter as it was added.
    WfpFilter got = configured->front();
    // The weight is put back to the requested form, as an 8-bit or empty request comes back as a
    // 64-bit one. The id and the effective weight are cleared because the engine fills them in.
    got.weight = filter.weight;
    got.id = 0;
    got.effective_weight = 0;
    EXPECT_EQ(got, filter);
  }
}

TEST_F(ConfiguredRulesTest, OneProviderInOneLayer) {
  auto session = OpenSession();
  ASSERT_TRUE(session);
  platform::WfpProvider mine, theirs;
  mine.key = Key(50);
  theirs.key = Key(60);
  ASSERT_TRUE(session->AddProvider(mine));
  ASSERT_TRUE(session->AddProvider(theirs));
  ASSERT_TRUE(session->AddSublayer(Sublayer(1, 100)));

  Result<std::vector<WfpFilter>> none =
      ConfiguredRulesForProviderLayer(session.get(), Key(50), platform::kWfpLayerAleAuthConnectV4);
  ASSERT_TRUE(none);
  // Having no match is a success with an empty list, not an error.
  EXPECT_TRUE(none->empty());

  auto add = [&](uint16_t n, const platform::WfpGuid& provider, const platform::WfpGuid& layer) {
    WfpFilter filter = Rule(n, Key(1));
    filter.provider = provider;
    filter.layer = layer;
    ASSERT_TRUE(session->AddFilter(filter));
  };
  // Filter 72 differs in the layer, 73 in the provider and 75 has none, so only 71 and 74 match on
  // both keys. 73 lies between them, so a listing that stopped at the first mismatch would lose
  // 74.
  add(71, Key(50), platform::kWfpLayerAleAuthConnectV4);
  add(72, Key(50), platform::kWfpLayerAleAuthConnectV6);
  add(73, Key(60), platform::kWfpLayerAleAuthConnectV4);
  add(74, Key(50), platform::kWfpLayerAleAuthConnectV4);
  ASSERT_TRUE(session->AddFilter(Rule(75, Key(1))));  // no provider

  Result<std::vector<WfpFilter>> v4 =
      ConfiguredRulesForProviderLayer(session.get(), Key(50), platform::kWfpLayerAleAuthConnectV4);
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 2u);
  EXPECT_EQ((*v4)[0].key, Key(71));
  EXPECT_EQ((*v4)[1].key, Key(74));
}

TEST_F(ConfiguredRulesTest, RefusalsBeforeTheEngine) {
  auto open = OpenSession();
  auto closed = OpenSession();
  ASSERT_TRUE(open && closed);
  ASSERT_TRUE(closed->Close());
  struct Case {
    const char* name;
    std::function<Result<std::vector<WfpFilter>>()> call;
    const char* error;
  };
  const auto v4 = platform::kWfpLayerAleAuthConnectV4;
  // The zero-key cases use an open session, so the session cannot be the cause of the refusal. The
  // last case has both faults, and its error text shows which check runs first.
  const Case cases[] = {
      {"no session", [] { return ConfiguredRules(nullptr); }, "wfp session closed"},
      {"closed session", [&] { return ConfiguredRules(closed.get()); }, "wfp session closed"},
      {"plain listing, closed", [&] { return EffectiveRules(closed.get()); }, "wfp session closed"},
      {"narrowed, closed",
       [&] { return ConfiguredRulesForProviderLayer(closed.get(), Key(50), v4); },
       "wfp session closed"},
      {"zero layer",
       [&] { return ConfiguredRulesForProviderLayer(open.get(), Key(50), platform::kWfpZeroGuid); },
       "wfp provider required"},
      {"zero provider",
       [&] { return ConfiguredRulesForProviderLayer(open.get(), platform::kWfpZeroGuid, v4); },
       "wfp provider required"},
      // The key check comes before the session is looked at.
      {"zero provider, no session",
       [&] { return ConfiguredRulesForProviderLayer(nullptr, platform::kWfpZeroGuid, v4); },
       "wfp provider required"},
  };
  for (const Case& c : cases) {
    Result<std::vector<WfpFilter>> rules = c.call();
    ASSERT_FALSE(rules) << c.name;
    EXPECT_EQ(rules.error().Text(), c.error) << c.name;
  }
}

TEST_F(ConfiguredRulesTest, AFailedPageGivesNoRecords) {
  auto session = OpenSession();
  ASSERT_TRUE(session);
  // 150 filters do not fit into one page of 100, so filters have already been read when a later
  // page fails; they must not reach the caller.
  Seed(*session, 150);
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpWfpEnumPage), 0x80320001, 2)));
  Result<std::vector<WfpFilter>> rules = ConfiguredRules(session.get());
  ASSERT_FALSE(rules);
  // The engine's error is passed on with its Windows code intact, so callers can still test for
  // it.
  EXPECT_TRUE(rules.error().HasWinCode(0x80320001)) << rules.error().Text();
}

}  // namespace
}  // namespace vantora::networkhost::filter
