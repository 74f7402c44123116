/*
 * Exercises the wire JSON helpers from the outside in: finding the end of a value in a stream,
 * listing an object's members, compacting, the exact-key envelope and the whole-document check.
 * The scanning cases separate input that may still be completed from input that no later byte can
 * repair. The member cases show that keys are judged at once, while values pass as raw text.
 */
#include "client/runtime/host/wire_json.h"

#include <gtest/gtest.h>

namespace vantora::host::wire {
namespace {

TEST(WireJsonTest, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string data;
    ScanState state;
    std::string value;  // when complete
  };
  // Complete rows may have further bytes after the value, which the scan leaves alone. Brackets
  // inside strings and escaped quotes must not end a value early.
  const std::vector<Case> cases = {
      {R"({"a":1}{"b":2})", ScanState::kComplete, R"({"a":1})"},
      {"  {\"a\":[1,{\"b\":\"}\"}]}\ngarbage", ScanState::kComplete, "{\"a\":[1,{\"b\":\"}\"}]}"},
      {R"({"a":"x\"}"})", ScanState::kComplete, R"({"a":"x\"}"})"},
      {R"({})", ScanState::kComplete, "{}"},
      {R"([ ])", ScanState::kComplete, "[ ]"},
      {"\"s\"", ScanState::kComplete, "\"s\""},
      {"", ScanState::kIncomplete, ""},
      {"  ", ScanState::kIncomplete, ""},
      {R"({"a":)", ScanState::kIncomplete, ""},
      {R"({"a":tr)", ScanState::kIncomplete, ""},
      {R"({"a":"\u00)", ScanState::kIncomplete, ""},
      {"12", ScanState::kIncomplete, ""},  // a number may still grow
      {R"({"a":1,})", ScanState::kInvalid, ""},
      {R"({"a" 1})", ScanState::kInvalid, ""},
      {R"([1,])", ScanState::kInvalid, ""},
      {R"({"a":tru })", ScanState::kInvalid, ""},
      {R"({"a":01})", ScanState::kInvalid, ""},
      {R"({"a":"\x"})", ScanState::kInvalid, ""},
      {"{\"a\":\"\x01\"}", ScanState::kInvalid, ""},
      {R"(})", ScanState::kInvalid, ""},
  };
  for (const Case& c : cases) {
    ScanResult r = ScanFirstValue(c.data);
    EXPECT_EQ(r.state, c.state) << c.data;
    if (r.state == ScanState::kComplete) {
      // The span starts after leading white space: in the second row begin is 2.
      EXPECT_EQ(c.data.substr(r.begin, r.end - r.begin), c.value) << c.data;
    }
  }
}

TEST(WireJsonTest, DeepNestingIsRefusedNotFollowed) {
  // Opening brackets alone would otherwise be merely incomplete; kInvalid shows that the limit
  // applies as soon as it is passed, without waiting for the closing ones.
  std::string deep(kMaxNesting + 1, '[');
  EXPECT_EQ(ScanFirstValue(deep).state, ScanState::kInvalid);
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_EQ(ScanFirstValue(ok).state, ScanState::kComplete);
}

TEST(WireJsonTest, ObjectMembersKeepRawTextAndRepeats) {
  Result<std::vector<RawMember>> m = ObjectMembers(R"( {"a" : [1, 2], "\u0062":-1.5e3,"a":null} )");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "a");
  EXPECT_EQ((*m)[0].raw, "[1, 2]");
  EXPECT_EQ((*m)[1].key, "b");
  EXPECT_EQ((*m)[1].raw, "-1.5e3");
  EXPECT_EQ((*m)[2].raw, "null");
  EXPECT_FALSE(ObjectMembers("[1]"));
  EXPECT_FALSE(ObjectMembers(R"({"a":1} x)"));
}

// Values are judged when they are decoded, keys when the members are listed: a member the
// reader does not know may hold any text, but a key must decode exactly.
TEST(WireJsonTest, ObjectMembersJudgeKeysNotValues) {
  Result<std::vector<RawMember>> m =
      ObjectMembers("{\"junk\":\"\xFF\\ud800\",\"Junk\":1,\"ok\":true}");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].raw, "\"\xFF\\ud800\"");
  EXPECT_EQ((*m)[1].key, "Junk");
  // A stray byte, a lone low surrogate, and a high surrogate followed by an ordinary character:
  // none of these keys decodes exactly.
  for (std::string_view bad : {"{\"k\xFF\":1}", R"({"\udc00":1})", R"({"\ud800x":1})"}) {
    EXPECT_FALSE(ObjectMembers(bad)) << bad;
  }
  // The object itself takes one level, so kMaxNesting - 1 arrays inside it just reach the limit
  // and one more exceeds it.
  const size_t depth = kMaxNesting - 1;
  const std::string deep =
      "{\"d\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
  ASSERT_TRUE(ObjectMembers(deep));
  const std::string deeper =
      "{\"d\":" + std::string(depth + 1, '[') + "1" + std::string(depth + 1, ']') + "}";
  EXPECT_FALSE(ObjectMembers(deeper));
}

TEST(WireJsonTest, CompactKeepsStringsIntact) {
  // The spaces around the escaped quote stay, since that quote does not close the string.
  EXPECT_EQ(Compact("{ \"a b\" : [ 1 ,\n\t2 ], \"c\":\" \\\" x \" }"),
            R"({"a b":[1,2],"c":" \" x "})");
}

TEST(WireJsonTest, ExactKeyEnvelope) {
  const std::vector<std::string> names = {"sessionId"};
  Result<std::map<std::string, std::string>> ok = connectEnvelope(R"({"sessionId":"x"} )", names);
  ASSERT_TRUE(ok);
  // The value is the raw token, still with its quotes.
  EXPECT_EQ(ok->at("sessionId"), R"("x")");
  // In order: a repeated key, a key differing in case, a missing key, an extra key, empty input, a
  // second value after the object, and an array.
  for (std::string bad :
       {std::string(R"({"sessionId":"x","sessionId":"y"})"), std::string(R"({"SessionId":"x"})"),
        std::string(R"({})"), std::string(R"({"sessionId":"x","other":1})"), std::string(""),
        std::string(R"({"sessionId":"x"} {})"), std::string("[]")}) {
    Result<std::map<std::string, std::string>> r = connectEnvelope(bad, names);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kInvalidOperationParams)) << bad;
  }
  // The 65536 letters plus 16 bytes of JSON around them make 65552, over the limit although the
  // object is otherwise well formed.
  std::string big = R"({"sessionId":")" + std::string(65536, 'a') + "\"}";
  EXPECT_FALSE(connectEnvelope(big, names));
}

TEST(WireJsonTest, ValidDocument) {
  EXPECT_TRUE(ValidDocument("{}"));
  EXPECT_TRUE(ValidDocument(" 12 "));
  // A bare number counts as complete here because the document has ended, while ScanFirstValue
  // reports the same text as incomplete.
  EXPECT_TRUE(ValidDocument("12"));
  EXPECT_FALSE(ValidDocument("{} {}"));
  EXPECT_FALSE(ValidDocument(""));
  EXPECT_FALSE(ValidDocument("{"));
}

}  // namespace
}  // namespace vantora::host::wire
