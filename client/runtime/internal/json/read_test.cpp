#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/json/codes.h"
#include "client/runtime/internal/json/key_index.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/strict.h"
#include "testing/support/hash_collisions.h"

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

// A wide ordered object (indexed past its first members) keeps each key once, in the place it
// first had, with the last value it was given, as nlohmann's own parser does.
TEST(JsonReadTest, WideOrderedObjectsAgreeWithTheSerialiserParser) {
  std::string doc = "{";
  for (int i = 0; i < 300; ++i) {
    const int key = i % 7 == 3 ? i / 2 : i;  // some keys given again, before and after indexing
    doc += (i == 0 ? "\"k" : ",\"k") + std::to_string(key) + "\":" + std::to_string(i);
  }
  doc += "}";
  Result<ordered_json> ours = ReadOrdered(doc, kAsSerialiser, kLenientMaxDepth);
  ASSERT_TRUE(ours) << ours.error().Text();
  EXPECT_EQ(ours->dump(), ordered_json::parse(doc).dump());
}

// Keys that share one value of the standard library's string hash cost the ordered reader's
// index as few probes and comparisons as any other keys.
TEST(JsonReadTest, KeysWithOneStandardHashAreIndexedInLinearWork) {
  const std::vector<std::string> keys = test_keys::CollidingKeys(2048);
  ASSERT_EQ(std::hash<std::string>{}(keys.front()), std::hash<std::string>{}(keys.back()))
      << "the standard library's string hash is not the one these keys are made for";
  constexpr size_t kRepeated = 100;  // the first keys given again, at the end
  std::string doc = "{";
  for (size_t i = 0; i < keys.size() + kRepeated; ++i) {
    doc += (i == 0 ? "\"" : ",\"") + keys[i % keys.size()] + "\":" + std::to_string(i);
  }
  doc += "}";

  internal::KeyIndexStats stats;
  Result<ordered_json> read =
      internal::ReadOrderedCounted(doc, kAllowDuplicateKeys, kMaxDepth, &stats);
  ASSERT_TRUE(read) << read.error().Text();
  const auto& members = read->get_ref<const ordered_json::object_t&>();
  ASSERT_EQ(members.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(members.begin()[i].first, keys[i]);
    ASSERT_EQ(members.begin()[i].second, i < kRepeated ? i + keys.size() : i);
  }
  const uint64_t placed = keys.size() + kRepeated;
  EXPECT_GE(stats.lookups, placed - 16);  // all but the members before the index
  EXPECT_LE(stats.lookups, placed);
  EXPECT_LE(stats.probes, 8 * stats.lookups);
  // Each repeated key is compared with its first place; any other comparison is a coincidence
  // of two 64-bit keyed hashes.
  EXPECT_GE(stats.compares, kRepeated);
  EXPECT_LE(stats.compares, kRepeated + 2);

  // The strict reader refuses none of them, and finds a repeat among them.
  const std::string unique = doc.substr(0, doc.find(",\"" + keys[0])) + "}";
  EXPECT_TRUE(ReadOrdered(unique));
  EXPECT_FALSE(ReadOrdered(doc));
}

// Past the keys compared one by one, an object's keys are compared when it closes, in an order
// of their keyed hashes that differs from run to run: the error still names the first
// repetition in the document, as for a small object.
TEST(JsonReadTest, AWideObjectNamesItsFirstRepeatedKey) {
  std::string doc = "{";
  for (int i = 0; i < 40; ++i) doc += "\"k" + std::to_string(i) + "\":0,";
  size_t folded_repeat = 0, exact_repeat = 0;  // "K33" folds to "k33"; "K33" again is exact
  int seen_33 = 0;
  for (int i : {33, 5, 12, 7, 21, 38, 0, 33, 19, 26, 5}) {
    if (i == 33 && seen_33++ == 0) folded_repeat = doc.size();
    if (i == 33 && seen_33 == 2) exact_repeat = doc.size();
    doc += "\"K" + std::to_string(i) + "\":1,";
  }
  doc += "\"end\":0}";
  Status folded = CheckStrict(doc);
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().Text(), "json_invalid: duplicate key after case folding at offset " +
                                       std::to_string(folded_repeat));
  Result<TextValue> exact = ReadText(doc, kExactKeys, kMaxDepth);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().Text(),
            "json_invalid: duplicate key at offset " + std::to_string(exact_repeat));
}

TEST(JsonReadTest, ExactKeysDifferInCaseButNotInEscapes) {
  auto object = [](int n, std::string_view extra) {
    std::string doc = "{";
    for (int i = 0; i < n; ++i)
      doc += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return doc + std::string(extra) + "}";
  };
  struct Case {
    std::string doc;
    bool valid;
  };
  const Case cases[] = {
      {R"({"a":1,"A":2})", true},
      {R"({"b":{"x":1,"X":2},"B":[{"y":1,"Y":2}]})", true},
      {"{\"\u00e9\":1,\"\u00c9\":2}", true},
      {R"({"key":1,"k\u0065y":2})", false},
      {R"({"a":{"x":1,"x":2}})", false},
      // Objects past the size compared key by key are compared when they close.
      {object(200, R"("KEY150":0)"), true},
      {object(200, R"("key150":0)"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 60));
    Result<TextValue> v = ReadText(c.doc, kExactKeys, kMaxDepth);
    EXPECT_EQ(static_cast<bool>(v), c.valid) << (v ? "" : v.error().Text());
    if (!v) {
      EXPECT_TRUE(v.error().Is(kInvalid));
    }
  }
  Result<TextValue> both = ReadText(R"({"build":1,"Build":2})", kExactKeys, kMaxDepth);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Find("build")->text, "1");
  EXPECT_EQ(both->Find("Build")->text, "2");
  // Named failures keep their code.
  Result<TextValue> twice =
      ReadText(R"({"a":1,"a":2})", kExactKeys | kNameSyntaxFailures, kMaxDepth);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Code(), kDuplicateKey);
  EXPECT_EQ(twice.error().Text(), "json_duplicate_key: duplicate key at offset 7");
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

namespace vantora::json {
namespace {

// Each kind of syntax failure under kNameSyntaxFailures, and the same documents without the
// option keep the one code kInvalid.
TEST(JsonReadTest, NamedSyntaxFailures) {
  struct Case {
    std::string doc;
    std::string_view code;
  };
  const Case cases[] = {
      {"", kUnexpectedEnd},
      {" \t\r\n", kUnexpectedEnd},
      {"[", kUnexpectedEnd},
      {"nul", kLiteralInvalid},
      {"[tru]", kLiteralInvalid},
      {"truex", kTrailingData},  // true is read, then the letter is left over
      {"{} {}", kTrailingData},
      {"01", kTrailingData},  // 0 read, the digit is left to the document
      {"1.", kTrailingData},  // the number is "1"; the "." is what fails
      {"[1e]", kArraySeparatorInvalid},
      {"[1,]", kNumberInvalid},
      {"-", kNumberInvalid},
      {"[+1]", kNumberInvalid},
      {R"({"a":1,})", kObjectKeyInvalid},
      {"{", kObjectKeyInvalid},
      {"{1:2}", kObjectKeyInvalid},
      {R"({"a" 1})", kColonMissing},
      {R"({"a")", kColonMissing},
      {R"({"a":1 "b":2})", kObjectSeparatorInvalid},
      {R"({"a":1)", kObjectSeparatorInvalid},
      {"[1 2]", kArraySeparatorInvalid},
      {"[1", kArraySeparatorInvalid},
      {R"({"ab":1,"a\u0062":2})", kDuplicateKey},  // equal once the escape is resolved
      {"\"a\tb\"", kStringControlCharacter},
      {R"("\x")", kEscapeInvalid},
      {R"("\u12")", kEscapeInvalid},
      {"\"\\", kEscapeInvalid},
      {"\"abc", kStringUnterminated},
      {R"("\udc00")", kStringInvalid},
      {"\"\xFF\"", kStringInvalid},
      {std::string(70, '[') + std::string(70, ']'), kNestingTooDeep},
  };
  for (const Case& c : cases) {
    Result<TextValue> named = ReadText(c.doc, kNameSyntaxFailures);
    ASSERT_FALSE(named.has_value()) << c.doc;
    EXPECT_EQ(named.error().Code(), c.code) << c.doc;
    Result<TextValue> plain = ReadText(c.doc);
    ASSERT_FALSE(plain.has_value()) << c.doc;
    EXPECT_EQ(plain.error().Code(), kInvalid) << c.doc;
  }
}

TEST(JsonReadTest, NamedSyntaxFailuresReadValidDocumentsAsBefore) {
  for (const char* doc : {"1", "1.0", "-0.5e+3", "\"x\"", "true", " {} ", R"({"a":[1,{"b":null}]})"}) {
    Result<TextValue> value = ReadText(doc, kNameSyntaxFailures);
    ASSERT_TRUE(value.has_value()) << doc << ": " << value.error().Text();
  }
  Result<TextValue> number = ReadText("1.0", kNameSyntaxFailures);
  EXPECT_EQ(number->text, "1.0");
}

}  // namespace
}  // namespace vantora::json
