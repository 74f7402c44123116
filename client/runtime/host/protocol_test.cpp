#include "client/runtime/host/protocol.h"

#include <gtest/gtest.h>

#include <set>

#include "client/runtime/internal/ids/random.h"

namespace vantora::host {
namespace {

TEST(ProtocolTest, EncodesResponseInFixedOrderLeavingEmptyMembersOut) {
  Response r;
  r.id = "cli";
  r.ok = true;
  r.state = "idle";
  r.diagnostic = "{ \"a\" : [1, 2] }";
  r.host_epoch = std::string(32, 'a');
  r.update = UpdateStatus{"", "idle", 0, "", ""};
  Result<std::string> line = EncodeResponse(r);
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, R"({"schema":1,"id":"cli","ok":true,"state":"idle","diagnostic":{"a":[1,2]},)"
                   R"("hostEpoch":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
                   R"("update":{"state":"idle","progress":0}})");
}

TEST(ProtocolTest, EmptyReplyKeepsSchemaIdAndOk) {
  Result<std::string> line = EncodeResponse(Response{});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"schema":1,"id":"","ok":false})");
}

TEST(ProtocolTest, EncodesRequestWithOptionalMembersOnlyWhenSet) {
  Request r{1, "tok", "cli", "status", "", "", ""};
  EXPECT_EQ(EncodeRequest(r).value(), R"({"schema":1,"token":"tok","id":"cli","method":"status"})");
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
    if (!r || !c.ok) continue;
    EXPECT_EQ(r->token, c.token) << c.text;
    EXPECT_EQ(r->params, c.params) << c.text;
  }
}

TEST(ProtocolTest, ResponseRoundTripsAndDropsUnknownMembers) {
  const std::string text =
      R"({"schema":1,"id":"cli","ok":true,"unknown":[1],"profiles":[{"id":"a","engine":"xray",)"
      R"("transport":"tcp","more":1},null],"update":{"jobId":"j","state":"s","progress":5},)"
      R"("connectedSince":"2025-03-01T12:00:00+03:00"})";
  Result<Response> r = DecodeResponse(text);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->profiles.size(), 2u);
  EXPECT_EQ(r->profiles[0], (ProfileMetadata{"a", "xray", "tcp"}));
  EXPECT_EQ(r->update->progress, 5);
  EXPECT_EQ(EncodeResponse(*r).value(),
            R"({"schema":1,"id":"cli","ok":true,"profiles":[{"id":"a","engine":"xray",)"
            R"("transport":"tcp"},{"id":"","engine":"","transport":""}],)"
            R"("update":{"jobId":"j","state":"s","progress":5},)"
            R"("connectedSince":"2025-03-01T12:00:00+03:00"})");
  EXPECT_FALSE(DecodeResponse(R"({"ok":"yes"})"));
  EXPECT_FALSE(DecodeResponse(R"({"connectedSince":"yesterday"})"));
}

TEST(ProtocolTest, TokensAndEpochsAreLowerHexOfTheirLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string token = NewToken().value();
    EXPECT_TRUE(ids::IsLowerHex(token, 64)) << token;
    std::string epoch = NewHostEpoch().value();
    EXPECT_TRUE(validConnectOperationID(epoch)) << epoch;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 4u);
  ids::ScopedRandomSource failing(
      [](std::span<uint8_t>) -> Status { return Error(ids::kRandomSourceFailed); });
  EXPECT_TRUE(NewToken().error().Is(ids::kRandomSourceFailed));
}

TEST(ProtocolTest, IdentifierRuleAndNoParams) {
  EXPECT_TRUE(validConnectOperationID(std::string(32, 'f')));
  EXPECT_FALSE(validConnectOperationID(std::string(32, 'F')));
  EXPECT_FALSE(validConnectOperationID(std::string(31, 'a')));
  EXPECT_FALSE(validConnectOperationID(std::string(31, 'a') + "g"));
  EXPECT_TRUE(requestHasNoParams(""));
  EXPECT_TRUE(requestHasNoParams(" null\n"));
  EXPECT_FALSE(requestHasNoParams("{}"));
  EXPECT_FALSE(requestHasNoParams("nul"));
}

}  // namespace
}  // namespace vantora::host
