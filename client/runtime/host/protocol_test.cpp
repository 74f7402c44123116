/*
 * Pins down the wire text of requests and replies, the lenient reading of members, and the form of
 * tokens and identifiers. Encoding tests compare the complete line, so a change in member order or
 * spacing fails them. Decoding tests mostly run tables of cases, each spliced into or used as a
 * message, and print the case text on failure.
 */
#include "client/runtime/host/protocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "client/runtime/internal/ids/random.h"

namespace vantora::host {
namespace {

// The diagnostic is given with spaces to show that raw members are compacted on the way out.
TEST(ProtocolTest, EncodesResponseInFixedOrderLeavingEmptyMembersOut) {
  Response r;
  r.id = "cli";
  r.ok = true;
  r.state = "idle";
  r.diagnostic = "{ \"a\" : [1, 2] }";
  r.host_epoch = std::string(32, 'a');
  // In order: job id, state, progress, version, error code. The empty ones vanish from the
  // expected text, but progress 0 stays.
  r.update = UpdateStatus{"", "idle", 0, "", ""};
  Result<std::string> line = EncodeResponse(r);
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, R"({"schema":1,"id":"cli","ok":true,"state":"idle","diagnostic":{"a":[1,2]},)"
                   R"("hostEpoch":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
                   R"("update":{"state":"idle","progress":0}})");
}

TEST(ProtocolTest, EmptyReplyKeepsSchemaIdAndOk) {
  // The 1 in the expected schema comes from Response's own default; nothing is set here.
  Result<std::string> line = EncodeResponse(Response{});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"schema":1,"id":"","ok":false})");
}

TEST(ProtocolTest, EncodesRequestWithOptionalMembersOnlyWhenSet) {
  // The last three values are params, host epoch and proxy operation id, all empty and so absent
  // from the line.
  Request r{1, "tok", "cli", "status", "", "", ""};
  EXPECT_EQ(EncodeRequest(r).value(), R"({"schema":1,"token":"tok","id":"cli","method":"status"})");
  // The line feeds inside must go, since an encoded message has to stay on one line.
  r.params = "{\n  \"id\": \"x\"\n}\n";
  r.host_epoch = "e";
  EXPECT_EQ(EncodeRequest(r).value(),
            R"({"schema":1,"token":"tok","id":"cli","method":"status","params":{"id":"x"},)"
            R"("hostEpoch":"e"})");
}

TEST(ProtocolTest, DecodesRequestLeniently) {
  struct Case {
    std::string text;
    bool ok;
    std::string token;
    // Raw params are expected exactly as sent, inner spaces included, because decoding does not
    // compact them.
    std::string params;
  };
  const std::vector<Case> cases = {
      // Exact names, unknown members ignored.
      {R"({"schema":1,"token":"t","id":"i","method":"m","extra":{"x":1}})", true, "t", ""},
      // Case-insensitive names; the last repeated member counts.
      {R"({"SCHEMA":1,"Token":"a","token":"b","TOKEN":"c","method":"m"})", true, "c", ""},
      // null leaves a string as it is but is kept as params text.
      {R"({"schema":1,"token":null,"params":null})", true, "", "null"},
      {R"({"schema":1,"params":{ "a" : 1 }})", true, "", R"({ "a" : 1 })"},
      // Wrong JSON types make the whole request unreadable.
      {R"({"schema":"1"})", false, "", ""},
      {R"({"schema":1.0})", false, "", ""},
      {R"({"schema":1,"token":5})", false, "", ""},
      {R"([1])", false, "", ""},
  };
  for (const Case& c : cases) {
    Result<Request> r = DecodeRequest(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
    // EXPECT_EQ does not stop the test, so this keeps a failed result from being read below.
    if (!r || !c.ok) continue;
    EXPECT_EQ(r->token, c.token) << c.text;
    EXPECT_EQ(r->params, c.params) << c.text;
  }
}

// Walks both edges of int64 and the upper edge of uint64, because the error text changes there:
// just above the int64 maximum is out of range, but past the uint64 maximum, or below the int64
// minimum, is not an integer.
TEST(ProtocolTest, IntegerMembersTakeIntegerLiteralsThatFit) {
  struct Case {
    std::string schema;
    int64_t value;        // when read
    std::string refusal;  // else the end of the error
  };
  const std::vector<Case> cases = {
      {"7", 7, ""},
      {"-0", 0, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"9223372036854775808", 0, "member schema is out of range"},
      {"18446744073709551615", 0, "member schema is out of range"},
      {"18446744073709551616", 0, "member schema is not an integer"},
      {"-9223372036854775809", 0, "member schema is not an integer"},
      {"1.0", 0, "member schema is not an integer"},
      {"1e2", 0, "member schema is not an integer"},
      {"1E2", 0, "member schema is not an integer"},
      {"\"1\"", 0, "member schema is not an integer"},
      {"true", 0, "member schema is not an integer"},
      {"[1]", 0, "member schema is not an integer"},
  };
  for (const Case& c : cases) {
    // The case text goes in without quotes, so a case can be any JSON value; the string case
    // brings its own quotes.
    Result<Request> r = DecodeRequest(R"({"schema":)" + c.schema + R"(,"method":"m"})");
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.schema << ": " << r.error().Text();
      EXPECT_EQ(r->schema, c.value) << c.schema;
      continue;
    }
    // An ASSERT, because the next line reads the error, which only a failed result has.
    ASSERT_FALSE(r) << c.schema;
    // Only the end is compared, since the text opens with the wording shared by unreadable
    // messages.
    EXPECT_TRUE(r.error().Text().ends_with(c.refusal)) << c.schema << ": " << r.error().Text();
  }
  // null leaves the member as it was.
  Result<Request> unset = DecodeRequest(R"({"schema":null,"method":"m"})");
  ASSERT_TRUE(unset);
  // Compared with a fresh Request, so the test follows the default if that changes.
  EXPECT_EQ(unset->schema, Request{}.schema);
}

TEST(ProtocolTest, StringMembersAreDecodedOrRefused) {
  struct Case {
    std::string token;  // the member's JSON text
    bool ok;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {R"("plain")", true, "plain"},
      {R"("a\"b\\c\/d\n")", true, "a\"b\\c/d\n"},
      {R"("\u00e9\ud83d\ude00")", true, "\u00e9\U0001F600"},
      {R"("\ud800")", false, ""},  // a lone surrogate
      {"\"\xff\"", false, ""},     // ill-formed UTF-8
      {"\"a\tb\"", false, ""},     // an unescaped control character
      {R"("\x")", false, ""},      // an unknown escape
  };
  for (const Case& c : cases) {
    // The text is placed in the method member, which is why the check below reads method although
    // the case calls it token.
    Result<Request> r = DecodeRequest(R"({"schema":1,"method":)" + c.token + "}");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.token;
    if (r && c.ok) {
      EXPECT_EQ(r->method, c.decoded) << c.token;
    }
  }
}

// Two unknown members, one at the top and one inside a profile, must be missing from the rewritten
// line, while the null profile returns as an object with three empty strings.
TEST(ProtocolTest, ResponseRoundTripsAndDropsUnknownMembers) {
  const std::string text =
      R"({"schema":1,"id":"cli","ok":true,"unknown":[1],"profiles":[{"id":"a","engine":"xray",)"
      R"("transport":"tcp","more":1},null],"update":{"jobId":"j","state":"s","progress":5},)"
      R"("connectedSince":"2025-03-01T12:00:00+03:00"})";
  Result<Response> r = DecodeResponse(text);
  ASSERT_TRUE(r) << r.error().Text();
  // Stops the test here if the size is wrong, since element 0 is read next.
  ASSERT_EQ(r->profiles.size(), 2u);
  EXPECT_EQ(r->profiles[0], (ProfileMetadata{"a", "xray", "tcp"}));
  EXPECT_EQ(r->update->progress, 5);
  EXPECT_EQ(EncodeResponse(*r).value(),
            R"({"schema":1,"id":"cli","ok":true,"profiles":[{"id":"a","engine":"xray",)"
            R"("transport":"tcp"},{"id":"","engine":"","transport":""}],)"
            R"("update":{"jobId":"j","state":"s","progress":5},)"
            R"("connectedSince":"2025-03-01T12:00:00+03:00"})");
  EXPECT_FALSE(DecodeResponse(R"({"ok":"yes"})"));
  // A valid JSON string is not enough for this member; it must also parse as a time.
  EXPECT_FALSE(DecodeResponse(R"({"connectedSince":"yesterday"})"));
}

TEST(ProtocolTest, TokensAndEpochsAreLowerHexOfTheirLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string token = NewToken().value();
    EXPECT_TRUE(ids::IsLowerHex(token, 64)) << token;
    std::string epoch = NewHostEpoch().value();
    // An epoch follows the same rule as an operation id, so the same check serves for both.
    EXPECT_TRUE(validConnectOperationID(epoch)) << epoch;
    seen.insert(token);
  }
  // A repeat among four values of 32 random bytes is so unlikely that a smaller set means the
  // source repeats itself.
  EXPECT_EQ(seen.size(), 4u);
  // Installed after the real tokens are drawn, because NewToken fails from here on. The test then
  // expects the source's own error, not one wrapped by NewToken.
  ids::ScopedRandomSource failing(
      [](std::span<uint8_t>) -> Status { return Error(ids::kRandomSourceFailed); });
  EXPECT_TRUE(NewToken().error().Is(ids::kRandomSourceFailed));
}

TEST(ProtocolTest, IdentifierRuleAndNoParams) {
  EXPECT_TRUE(validConnectOperationID(std::string(32, 'f')));
  EXPECT_FALSE(validConnectOperationID(std::string(32, 'F')));
  EXPECT_FALSE(validConnectOperationID(std::string(31, 'a')));
  // The right length with one character just past f, so only the character check can refuse it.
  EXPECT_FALSE(validConnectOperationID(std::string(31, 'a') + "g"));
  EXPECT_TRUE(requestHasNoParams(""));
  EXPECT_TRUE(requestHasNoParams(" null\n"));
  EXPECT_FALSE(requestHasNoParams("{}"));
  // A mere beginning of the literal must not count as null.
  EXPECT_FALSE(requestHasNoParams("nul"));
}

}  // namespace
}  // namespace vantora::host
