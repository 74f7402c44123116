/*
 * Checks the making and the validation of guard records. Fresh records are examined for the shape
 * and uniqueness of their keys, and a scripted random source shows which error a failed draw
 * gives. A table then breaks one rule at a time in a record known to be valid, so each refusal has
 * a single cause.
 */
#include "client/runtime/networkhost/crashguard/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <span>
#include <string>

#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/test_support.h"

namespace vantora::networkhost::crashguard {
namespace {

using journal::ErrRecoveryInvalid;

TEST(CrashGuardRecordTest, FreshRecordsHaveSixVersionFourKeysEach) {
  // Shared by both rounds, so a key that came back in the second record would fail the insert as
  // well; two records of six keys leave 12 entries.
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto record = NewCrashGuardRecord();
    ASSERT_TRUE(record) << record.error().Text();
    EXPECT_EQ(record->schema, 1);
    EXPECT_EQ(record->policy, "persistent-baseline-v1");
    EXPECT_TRUE(validateCrashGuardRecord(*record));
    for (const std::string* key : {&record->provider, &record->sublayer, &record->rules[0],
                                   &record->rules[1], &record->rules[2], &record->rules[3]}) {
      EXPECT_TRUE(seen.insert(*key).second) << *key;
      // Character 14 opens the third group and holds the GUID version; character 19 opens the
      // fourth, where the variant bits allow only 8, 9, a or b.
      EXPECT_EQ((*key)[14], '4') << *key;
      EXPECT_NE(std::string_view("89ab").find((*key)[19]), std::string_view::npos) << *key;
    }
  }
  EXPECT_EQ(seen.size(), 12u);
}

TEST(CrashGuardRecordTest, RandomSourceFailingForTheKeysGivesUnconfirmedAndNoRecord) {
  int calls = 0;
  // The identifier takes the first draw; the keys' draw fails.
  ids::ScopedRandomSource failing([&](std::span<uint8_t> out) -> Status {
    // If this draw failed too, the identifier's own error would come back and the key path would
    // stay untested.
    if (calls++ == 0) {
      std::fill(out.begin(), out.end(), uint8_t{7});
      return OkStatus();
    }
    return Error(ids::kRandomSourceFailed);
  });
  auto record = NewCrashGuardRecord();
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().Is(ErrTrafficFilterUnconfirmed)) << record.error().Text();
}

TEST(CrashGuardRecordTest, ValidationRefusesEveryBreach) {
  const CrashGuardRecord good = testing::GoodRecord();
  ASSERT_TRUE(validateCrashGuardRecord(good));
  struct Case {
    const char* name;
    std::function<void(CrashGuardRecord&)> spoil;
  };
  // The misplaced hyphen keeps the length at 36, so the position check must catch it; the braced
  // key has 38 characters and fails on length.
  const Case cases[] = {
      {"schema 2", [](CrashGuardRecord& r) { r.schema = 2; }},
      {"other policy", [](CrashGuardRecord& r) { r.policy = "persistent-baseline-v2"; }},
      {"empty id", [](CrashGuardRecord& r) { r.id.clear(); }},
      {"id of 129", [](CrashGuardRecord& r) { r.id = std::string(129, 'a'); }},
      {"id with space", [](CrashGuardRecord& r) { r.id = "tx-1 2"; }},
      {"upper-case rule key",
       [](CrashGuardRecord& r) { r.rules[2] = "3F2504E0-4F89-41D3-9A0C-0305E82C3301"; }},
      {"braced key",
       [](CrashGuardRecord& r) { r.sublayer = "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"; }},
      {"hyphen misplaced",
       [](CrashGuardRecord& r) { r.rules[0] = "3f2504e04-f89-41d3-9a0c-0305e82c3301"; }},
      {"zero key",
       [](CrashGuardRecord& r) { r.rules[3] = "00000000-0000-0000-0000-000000000000"; }},
      {"provider repeated", [](CrashGuardRecord& r) { r.rules[1] = r.provider; }},
      {"two rules equal", [](CrashGuardRecord& r) { r.rules[3] = r.rules[2]; }},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps earlier breaches from adding up.
    CrashGuardRecord record = good;
    c.spoil(record);
    Status s = validateCrashGuardRecord(record);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(ErrRecoveryInvalid)) << c.name;
  }
  // The upper bound from the accepted side: 128 characters pass where 129 were refused, and
  // capitals are allowed in an identifier though not in a key.
  CrashGuardRecord longest = good;
  longest.id = std::string(128, 'Z');
  EXPECT_TRUE(validateCrashGuardRecord(longest));
}

}  // namespace
}  // namespace vantora::networkhost::crashguard
