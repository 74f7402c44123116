#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/json/codes.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/strict.h"

namespace vantora::json {
namespace {

using nlohmann::ordered_json;

// The options a reader of outside documents uses to read them the way nlohmann's own parser
// does (the parser such documents were read with before).
constexpr uint32_t kAsSerialiser = kAllowDuplicateKeys | kSkipByteOrderMark | kRefuseNumberOverflow;

TEST(JsonReadTest, LenientOptionsAgreeWithTheSerialiserParser) {
  const std::string docs[] = {
      R"({"a":1,"b":2,"a":3})",             // last value, first place
      R"({"a":{"x":1},"A":2,"a":[true]})",  // no folding: "A" is another member
      "\xEF\xBB\xBF{\"bom\":1}",            // a byte order mark before the value
      " \xEF\xBB\xBF[]",                    // not at the very start: refused by both
      "[1e999]",
      "[-1e400]",
      "[1e-999]",  // overflow refused, underflow reads as 0
      R"([18446744073709551616,-9223372036854775809,0.5,-0])",
      "{\"k\":\"\xFF\"}",
      "[\"\\ud800\"]",
      "[\"\\udc00x\"]",  // ill-formed text refused
      R"({"s":"\ud83d\ude00\u00e9"})",
      "",
      " ",
      "{} {}",
      "[1,]",
      "nul",
  };
  for (const std::string& doc : docs) {
    const ordered_json theirs = ordered_json::parse(doc, nullptr, /*allow_exceptions=*/false);
    Result<ordered_json> ours = ReadOrdered(doc, kAsSerialiser, kLenientMaxDepth);
    ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << testing::PrintToString(doc);
    if (ours) {
      EXPECT_EQ(ours->dump(), theirs.dump()) << doc;
    }
  }
}

TEST(JsonReadTest, ReplacementMarksEveryRepair) {
  Result<nlohmann::json> v = Read(
      "[\"a\xFF\xFE"
      "b\",\"\\udc00\",\"\\ud800\\u0041\"]",
      kReplaceInvalidText);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ((*v)[0],
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");  // one U+FFFD per ill-formed byte
  EXPECT_EQ((*v)[1], "\xEF\xBF\xBD");
  EXPECT_EQ((*v)[2],
            "\xEF\xBF\xBD"
            "A");  // the escape after a lone high surrogate stays
  EXPECT_FALSE(Read("[\"\xFF\"]"));

  Result<std::vector<Member>> members =
      TopLevelMembers("{\"ok\":1,\"k\xFF\":\"\xFF\",\"ok\":2}",
                      kReplaceInvalidText | kAllowDuplicateKeys, kMaxDepth);
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_FALSE((*members)[0].key_repaired);
  EXPECT_TRUE((*members)[1].key_repaired);
  EXPECT_EQ((*members)[1].raw, "\"\xFF\"");  // raw spans stay as written
  EXPECT_EQ((*members)[2].raw, "2");
}

TEST(JsonReadTest, DuplicatesAreRefusedUnlessAllowed) {
  EXPECT_FALSE(Read(R"({"a":1,"A":2})"));  // strict: equal after folding
  Result<nlohmann::json> v = Read(R"({"a":1,"A":2,"a":3})", kAllowDuplicateKeys);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"A":2,"a":3})");
}

TEST(JsonReadTest, DepthCapIsTheCallersAndTheErrorNamesIt) {
  const auto in_arrays = [](int n, std::string_view inner) {
    return std::string(static_cast<size_t>(n), '[') + std::string(inner) +
           std::string(static_cast<size_t>(n), ']');
  };
  EXPECT_TRUE(Read(in_arrays(kLenientMaxDepth, "1"), kReadStrict, kLenientMaxDepth));
  Result<nlohmann::json> deep =
      Read(in_arrays(kLenientMaxDepth + 1, "1"), kReadStrict, kLenientMaxDepth);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(kInvalid));
  EXPECT_NE(deep.error().Text().find("nesting deeper than 512"), std::string::npos);
  EXPECT_FALSE(Read(in_arrays(kMaxDepth + 1, "1")));  // the strict cap by default
}

TEST(JsonReadTest, ElementSpansOfATopLevelArray) {
  Result<std::vector<std::string_view>> elements =
      TopLevelElements(" [ 1 , {\"a\":[2, 3]} ,\"x\" ,[]] ", kReadStrict, kMaxDepth);
  ASSERT_TRUE(elements) << elements.error().Text();
  EXPECT_EQ(*elements, (std::vector<std::string_view>{"1", "{\"a\":[2, 3]}", "\"x\"", "[]"}));
  EXPECT_EQ(TopLevelElements("[]", kReadStrict, kMaxDepth)->size(), 0u);
  Result<std::vector<std::string_view>> object = TopLevelElements("{}", kReadStrict, kMaxDepth);
  ASSERT_FALSE(object);
  EXPECT_TRUE(object.error().Is(kMismatch));
  EXPECT_FALSE(TopLevelElements("[1,]", kReadStrict, kMaxDepth));
}

}  // namespace
}  // namespace vantora::json
