/*
 * Runs small documents through ParseStrict and ReadText and compares the results with fixed
 * expectations, or with nlohmann's own parser as the reference. ParseStrict must give the same
 * tree as that parser, but keeps numbers outside double's range as infinities or zeros. ReadText
 * applies the same strict test yet leaves numbers unconverted. Each result is asserted to hold a
 * value before it is dereferenced.
 */
#include "client/runtime/internal/json/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/codes.h"

namespace vantora::json {
namespace {

using nlohmann::json;

// Same tree, value types included, as nlohmann's own parser.
TEST(JsonParseTest, AgreesWithTheSerialiserParser) {
  // The integers sit on either side of the int64 and uint64 limits: 18446744073709551615 still
  // fits uint64, while 18446744073709551616 has to become a double.
  const char* const docs[] = {
      R"({"a":[1,-1,0,-0,1.5,-0.0,1e3,1E-3,2e-324,-2e-324]})",
      R"([9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809])",
      R"([18446744073709551615,18446744073709551616,123456789012345678901234567890])",
      R"({"s":"\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00","e":"","t":true,"f":false,"n":null})",
      R"({"nested":{"a":{"b":[[],{},[{}]]}},"after":[1,{"x":2}]})",
      " [ 1 , { \"a\" : \"b\" } ] \n",
      "\"caf\xC3\xA9\"",
      "0.1",
  };
  for (const char* doc : docs) {
    auto ours = ParseStrict(doc);
    ASSERT_TRUE(ours) << doc << ": " << ours.error().Text();
    const json theirs = json::parse(doc);
    EXPECT_EQ(*ours, theirs) << doc;
    EXPECT_EQ(ours->dump(), theirs.dump()) << doc;  // also compares number kinds and signs
  }
}

// The first significant digit's decimal order picks infinity or zero, not the exponent alone:
// 0.0001e400 has order -4 + 400 = 396, so infinity, and 100000e-330 has 5 - 330 = -325, so zero.
TEST(JsonParseTest, NumbersBeyondDoubleBecomeInfinityOrZero) {
  struct {
    const char* literal;
    double want;
  } cases[] = {
      {"1e999999", HUGE_VAL},   {"-1e999999", -HUGE_VAL},
      {"0.0001e400", HUGE_VAL}, {"1e-999999", 0.0},
      {"-1e-999999", -0.0},     {"100000e-330", 0.0},
      {"0e999999", 0.0},        {"1e99999999999999999999", HUGE_VAL},
  };
  for (const auto& c : cases) {
    auto v = ParseStrict(c.literal);
    ASSERT_TRUE(v) << c.literal;
    ASSERT_TRUE(v->is_number_float()) << c.literal;
    const double got = v->get<double>();
    EXPECT_EQ(got, c.want) << c.literal;
    // -0.0 == 0.0 holds, so only the sign bit shows that -1e-999999 kept its sign.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.literal;
  }
}

TEST(JsonParseTest, RefusesWhatTheStrictTestRefuses) {
  for (std::string_view doc :
       {"{}{}", "{} x", " ", R"({"a":1,"A":2})", "[\"\\udc00\"]", "[1,]", "\"\xFF\""}) {
    auto r = ParseStrict(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(r.error().Is(kInvalid)) << doc;
  }
  auto big = ParseStrict(R"({"a":1})", {.max_bytes = 4});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kTooLarge));
  // The document is exactly 13 bytes with its trailing space and newline, so a size equal to the
  // limit passes.
  auto ok = ParseStrict("{\"a\":[1,2]} \n", {.max_bytes = 13});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1], 2);
}

// Numbers stay as written, so a reader can tell 1 from 1.0 and read integers of any size.
TEST(JsonParseTest, TextValuesKeepNumberLiteralsAndMemberOrder) {
  Result<TextValue> v =
      ReadText(R"({"z":1,"a":[1.0,1e0,-0,123456789012345678901234567890],"s":"\u0041","n":null})");
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE(v->IsObject());
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].first, "z");
  EXPECT_EQ(v->members[1].first, "a");
  const TextValue* a = v->Find("a");
  ASSERT_NE(a, nullptr);
  std::vector<std::string> literals;
  for (const TextValue& e : a->elements) literals.push_back(e.text);
  EXPECT_EQ(literals,
            (std::vector<std::string>{"1.0", "1e0", "-0", "123456789012345678901234567890"}));
  EXPECT_TRUE(v->Find("s")->IsString());
  EXPECT_EQ(v->Find("s")->text, "A");
  EXPECT_EQ(v->Find("n")->kind, TextValue::Kind::kNull);
  // Find compares keys byte for byte, so "Z" misses the member "z" even though the strict test
  // folds case when looking for duplicates.
  EXPECT_EQ(v->Find("Z"), nullptr);
  // The strict test still decides what is read.
  for (std::string_view doc : {R"({"a":1,"a":2})", "{} {}", "[1,]"}) {
    EXPECT_FALSE(ReadText(doc)) << doc;
  }
}

}  // namespace
}  // namespace vantora::json
