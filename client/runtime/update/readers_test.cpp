/*
 * Checks the strict readers through tables of inputs and expected outcomes. Most tables hold an
 * error code per row, where an empty code means the input must be accepted; the loop then checks
 * either the result or the code. Number and String build JSON values by hand, so the integer and
 * timestamp tests run without the JSON parser. The version tests compare pairs in both directions,
 * which also shows that swapping the sides flips the sign.
 */
#include "client/runtime/update/readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantora::update {
namespace {

// The text is not checked, so a test can pass spellings such as "007" that a JSON parser would
// refuse before exactInteger saw them.
json::TextValue Number(std::string text) {
  json::TextValue v;
  v.kind = json::TextValue::Kind::kNumber;
  v.text = std::move(text);
  return v;
}

json::TextValue String(std::string text) {
  json::TextValue v;
  v.kind = json::TextValue::Kind::kString;
  v.text = std::move(text);
  return v;
}

std::string CodeOf(const Error& e) { return std::string(e.Code()); }

TEST(StrictJsonTest, RefusesWhatTwoReadersCouldReadDifferently) {
  struct Case {
    std::string doc;
    std::string code;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"\u0061":2})", "json_duplicate_key"},
      {R"({"a":1,"A":2})", ""},  // keys are exact: these are two
      {R"({"a":{"b":1,"b":2}})", "json_duplicate_key"},
      {R"({"a":{"b":1},"c":{"b":2}})", ""},
      {"{}{}", "json_trailing_data"},
      {"{} \n\t\r", ""},
      {"{} x", "json_syntax_invalid"},
      {"", "json_syntax_invalid"},
      {"{\"a\":\"\xFF\"}", "json_utf8_invalid"},
      {"[1,]", "json_syntax_invalid"},
      {std::string(65, '[') + std::string(65, ']'), "json_syntax_invalid"},
  };
  for (const Case& c : cases) {
    Result<json::TextValue> v = parseStrictJSON(c.doc);
    if (c.code.empty()) {
      EXPECT_TRUE(v) << c.doc << ": " << v.error().Text();
    } else {
      ASSERT_FALSE(v) << c.doc;
      EXPECT_EQ(CodeOf(v.error()), c.code) << c.doc << ": " << v.error().Text();
    }
  }
  // A number is kept as written, however long.
  Result<json::TextValue> big = parseStrictJSON("[12345678901234567890]");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->elements.at(0).text, "12345678901234567890");
  // The literal has 20 digits and exceeds INT64_MAX, so the parser keeps it but exactInteger
  // refuses it as invalid, not as out of range.
  EXPECT_EQ(CodeOf(exactInteger(big->elements.at(0), 0, INT64_MAX).error()), "integer_invalid");
}

TEST(StrictJsonTest, Base64HasOneWrittenForm) {
  struct Case {
    std::string text;
    std::string code;
    // Compared only when `code` is empty; the refused rows leave it blank.
    std::string bytes;
  };
  // "QQ==" carries the single byte "A" and "QUJD" three bytes with no fill. The two white space
  // rows get their own code because that check runs before decoding.
  const Case cases[] = {
      {"QQ==", "", "A"},
      {"", "", ""},
      {"QUJD", "", "ABC"},
      {"QQ", "base64_noncanonical", ""},     // fill missing
      {"QR==", "base64_noncanonical", ""},   // spare bits set
      {"QQ===", "base64_noncanonical", ""},  // surplus fill
      {"Q-==", "base64_noncanonical", ""},   // URL alphabet
      {"QQ==\n", "base64_whitespace", ""},
      {"QU JD", "base64_whitespace", ""},
  };
  for (const Case& c : cases) {
    Result<crypto::Bytes> b = decodeCanonicalBase64(c.text);
    if (c.code.empty()) {
      ASSERT_TRUE(b) << c.text;
      EXPECT_EQ(crypto::AsString(*b), c.bytes) << c.text;
    } else {
      ASSERT_FALSE(b) << c.text;
      EXPECT_EQ(CodeOf(b.error()), c.code) << c.text;
    }
  }
}

TEST(StrictJsonTest, ExactIntegers) {
  struct Case {
    json::TextValue value;
    int64_t min;
    int64_t max;
    std::string code;
    int64_t want;
  };
  // The ranges are chosen to isolate the cause. "-1" lies within [-5, 10] and "1e3" would be 1000,
  // within [0, 10000], yet both are refused for their spelling. "9223372036854775808" is INT64_MAX
  // plus one and overflows. Only "11" above 10 and "0" below 1 are well written and reach the
  // range check.
  const Case cases[] = {
      {Number("0"), 0, 10, "", 0},
      {Number("9223372036854775807"), 0, INT64_MAX, "", INT64_MAX},
      {Number("9223372036854775808"), 0, INT64_MAX, "integer_invalid", 0},
      {Number("007"), 0, 10, "integer_invalid", 0},
      {Number("-1"), -5, 10, "integer_invalid", 0},
      {Number("1.0"), 0, 10, "integer_invalid", 0},
      {Number("1e3"), 0, 10000, "integer_invalid", 0},
      {String("1"), 0, 10, "integer_invalid", 0},
      {Number("11"), 0, 10, "integer_out_of_range", 0},
      {Number("0"), 1, 10, "integer_out_of_range", 0},
  };
  for (const Case& c : cases) {
    Result<int64_t> n = exactInteger(c.value, c.min, c.max);
    if (c.code.empty()) {
      ASSERT_TRUE(n) << c.value.text;
      EXPECT_EQ(*n, c.want);
    } else {
      ASSERT_FALSE(n) << c.value.text;
      EXPECT_EQ(CodeOf(n.error()), c.code) << c.value.text;
    }
  }
}

TEST(StrictJsonTest, UtcTimestampsHaveOneFormPerInstant) {
  struct Case {
    std::string text;
    std::string code;
  };
  // 2024 is a leap year and 2025 is not, so 29 February passes only in the first. Rows with
  // utc_value_invalid have the right shape but name no real time; the last four fail the pattern
  // before any date is parsed.
  const Case cases[] = {
      {"2024-02-29T12:00:00Z", ""},
      {"2026-03-01T00:00:00Z", ""},
      {"2025-02-29T12:00:00Z", "utc_value_invalid"},
      {"2026-13-01T00:00:00Z", "utc_value_invalid"},
      {"2026-01-01T24:00:00Z", "utc_value_invalid"},
      {"2026-01-01T00:60:00Z", "utc_value_invalid"},
      {"2026-01-01T00:00:60Z", "utc_value_invalid"},
      {"2026-01-01T00:00:00.5Z", "utc_format_invalid"},
      {"2026-01-01T00:00:00z", "utc_format_invalid"},
      {"2026-01-01T00:00:00+00:00", "utc_format_invalid"},
      {"2026-01-01 00:00:00Z", "utc_format_invalid"},
  };
  for (const Case& c : cases) {
    Result<WallTime> t = strictUTC(String(c.text));
    if (c.code.empty()) {
      EXPECT_TRUE(t) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(CodeOf(t.error()), c.code) << c.text;
    }
  }
  // A JSON number is refused by its kind, with the same code as a badly shaped string.
  EXPECT_EQ(CodeOf(strictUTC(Number("1")).error()), "utc_format_invalid");
  // One day after the Unix epoch is 24 hours, which pins the epoch and the scale as well as
  // acceptance.
  EXPECT_EQ(*strictUTC(String("1970-01-02T00:00:00Z")), WallTime(std::chrono::hours(24)));
}

TEST(SemVerTest, PrecedenceFollowsTheSemVerExampleList) {
  const std::vector<std::string> ordered = {"1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                            "1.0.0-alpha.x", "1.0.0-beta",    "1.0.0-beta.2",
                                            "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
                                            "1.0.1",         "1.1.0",         "2.0.0"};
  // Every pair is compared, the equal ones included, not just neighbours, so an order that is not
  // transitive would show. "beta.2" before "beta.11" needs numeric comparison, since as text "11"
  // sorts before "2".
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compareSemVer(ordered[i], ordered[j]), want) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(SemVerTest, EdgesOfPrecedence) {
  struct Case {
    std::string left;
    std::string right;
    int want;
  };
  // The long numbers exceed 64 bits, so these rows fail if digits are ever converted to a built-in
  // integer. With equal lengths the last digits decide; with unequal lengths the shorter number
  // ranks lower even though it starts with 9. In "1.0.0--1" the identifier is "-1", which is
  // alphanumeric and so ranks above the numeric "1".
  const Case cases[] = {
      {"1.0.0+a", "1.0.0+b", 0},
      {"1.2.3+build.5", "1.2.3", 0},
      {"2.0.0", "v2.0.0", 0},  // not a strict version: no precedence at all
      {"1.0.0--1", "1.0.0-1", 1},
      // Alphanumeric identifiers compare byte by byte: "rc" ranks below "vuru".
      {"1.0.0-rc.1", "1.0.0-vuru", -1},
      {"123456789012345678901234567890.0.0", "123456789012345678901234567889.0.0", 1},
      {"99999999999999999999999999999.0.0", "123456789012345678901234567890.0.0", -1},
      {"1.0.0-rc.123456789012345678901234567890", "1.0.0-rc.99999999999999999999", 1},
      {"1.2.4-rc.1", "1.2.3", 1},
      {"1.2.3-rc.1", "1.2.3", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareSemVer(c.left, c.right), c.want) << c.left << " vs " << c.right;
    EXPECT_EQ(compareSemVer(c.right, c.left), -c.want) << c.right << " vs " << c.left;
  }
}

TEST(SemVerTest, TheGrammarIsStrict) {
  // "0A" may start with zero because it contains a letter; the ban on leading zeros covers
  // digit-only identifiers, which is why "1.2.3-01" is among the bad ones.
  for (std::string_view good : {"0.0.0", "1.2.3-rc.1+build.5", "10.20.30-0A.is.legal"}) {
    EXPECT_TRUE(strictSemVer(good)) << good;
  }
  for (std::string_view bad : {"v1.2.3", "01.2.3", "1.2", "1.2.3-01", "1.2.3-", "1.2.3+",
                               "1.2.3-a..b", " 1.2.3", "1.2.3\n", "1.2.3-é"}) {
    EXPECT_FALSE(strictSemVer(bad)) << bad;
  }
  semanticVersion v;
  // The build part "+sha.1" must leave no trace in the parsed fields.
  ASSERT_TRUE(parseSemVer("1.22.333-alpha.7+sha.1", &v));
  EXPECT_EQ(v.major, "1");
  EXPECT_EQ(v.minor, "22");
  EXPECT_EQ(v.patch, "333");
  EXPECT_EQ(v.pre, (std::vector<std::string>{"alpha", "7"}));
}

}  // namespace
}  // namespace vantora::update
