/*
 * Checks through real files in a temporary directory that only a valid record counts as present,
 * that damaged content gives one fixed error, and that reading leaves the file as it was.
 * FilterDoc builds a valid document from which each bad case departs.
 */
#include "client/runtime/networkhost/recovery/filter_journal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"

namespace vantora::networkhost::recovery {
namespace {

using fs::TestTempDir;

// `rules` is pasted between the array brackets as raw JSON, so its strings need their quotes.
// `tail` follows the array and must begin with a comma.
std::string FilterDoc(std::string_view mode, std::string_view rules, std::string_view tail = "") {
  return R"({"schema":1,"mode":")" + std::string(mode) +
         R"(","scope":{"TransactionID":"tx-a","InterfaceID":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",)"
         R"("InterfaceIndex":12},"provider":"11111111-1111-1111-1111-111111111111",)"
         R"("sublayer":"22222222-2222-2222-2222-222222222222","rules":[)" +
         std::string(rules) + "]" + std::string(tail) + "}";
}

constexpr std::string_view kRule = R"("33333333-3333-3333-3333-333333333333")";

TEST(TrafficFilterJournalTest, PresenceOfAValidIntentOnly) {
  TestTempDir dir;
  auto journal = TrafficFilterJournal::New(dir / "network.filter.recovery.json").value();
  // No file exists yet, and that is a plain false; the empty file among the cases below is an
  // error instead.
  EXPECT_FALSE(journal->Present().value());

  TestTempDir::Write(journal->Path(), FilterDoc("dynamic", kRule));
  EXPECT_TRUE(journal->Present().value());
  TestTempDir::Write(journal->Path(),
                     FilterDoc("dynamic_overlay", kRule, R"(,"guard":{"schema":1})"));
  EXPECT_TRUE(journal->Present().value());

  // Builds 65 distinct keys, ending in 000000000100 to 000000000140, so the rule count is the only
  // thing wrong with the document.
  const std::string many_rules = [] {
    std::string rules;
    for (int i = 0; i < 65; ++i) {
      rules += (i ? "," : "") + std::string(R"("33333333-3333-3333-3333-)") +
               fmt::format("{:012x}", 0x100 + i) + "\"";
    }
    return rules;
  }();
  // Trailing spaces push one otherwise valid document over the size limit. Others pair mode and
  // guard wrongly, reuse the provider's key as a rule, use an upper-case digit, repeat a rule, add
  // an unknown member, or give `mode` twice in different letter case.
  const std::string cases[] = {
      "",
      FilterDoc("dynamic", kRule) + std::string(16385, ' '),
      FilterDoc("dynamic", ""),
      FilterDoc("dynamic", many_rules),
      FilterDoc("static", kRule),
      FilterDoc("dynamic_overlay", kRule),
      FilterDoc("dynamic", kRule, R"(,"guard":{"schema":1})"),
      FilterDoc("dynamic", R"("11111111-1111-1111-1111-111111111111")"),
      FilterDoc("dynamic", R"("33333333-3333-3333-3333-33333333333A")"),
      FilterDoc("dynamic", std::string(kRule) + "," + std::string(kRule)),
      FilterDoc("dynamic", kRule, R"(,"note":1)"),
      FilterDoc("dynamic", kRule, R"(,"Mode":"dynamic")"),
  };
  for (const std::string& doc : cases) {
    TestTempDir::Write(journal->Path(), doc);
    auto present = journal->Present();
    // ASSERT stops the test here because the next check reads the error, which exists only on
    // failure.
    ASSERT_FALSE(present) << doc.substr(0, 120);
    // Every fault of the content is the bare invalid-record error.
    EXPECT_EQ(present.error().Text(), "recovery_record_invalid");
    // The bad document must still be on disk unchanged; the reader neither repairs nor removes it.
    EXPECT_EQ(TestTempDir::Read(journal->Path()), doc);
  }
}

TEST(TrafficFilterJournalTest, PathMustBeAbsolute) {
  EXPECT_FALSE(TrafficFilterJournal::New("network.filter.recovery.json"));
  // An absolute path is not enough: the root names no file.
  EXPECT_FALSE(TrafficFilterJournal::New("/"));
}

}  // namespace
}  // namespace vantora::networkhost::recovery
