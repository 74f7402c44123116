/*
 * Runs the transport and the bridge against a fake core program and checks what the child receives
 * and how its output is judged. CoreFixture scripts the replies by method and records the calls,
 * so a test can compare arguments, environment and input, or show that no child ran. The transport
 * is used where its own checks matter, the bridge where they would stand in the way. Time comes
 * from a manual clock, which lets the 45-second budget run out without waiting for it.
 */
#include "ui/console/tracked_transport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "testing/console/console_test_support.h"
#include "testing/console/tracked_doubles.h"
#include "ui/testing/vuru_test_support.h"

namespace vantora::ui::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Await;
using testing::TestConsoleClock;
using vantora::testing::ScopedEnv;
using vuru::testing::CoreFixture;

using testing::kEpochB;

// A successful reply by default. The given fields replace those of the same name, so {"ok": false}
// turns it into a refusal.
json Cli(const json& fields = json::object()) {
  json reply = {{"schema", 1}, {"id", "cli"}, {"ok", true}};
  reply.update(fields);
  return reply;
}

class TrackedTransportTest : public ::testing::Test {
 protected:
  std::filesystem::path Core() const { return CoreFixture::CoreProgram().toStdString(); }
  // Gives a new object per call. It shares the fixture's clock by reference, so a request may go
  // on after the temporary transport is gone, but not after the fixture.
  NativeTrackedProxyTransport Transport() { return {Core(), core_.token(), clock_.console}; }
  InstalledServiceCliBridge Bridge() { return {Core(), core_.token(), clock_.console}; }

  CoreFixture core_;
  TestConsoleClock clock_;
};

TEST_F(TrackedTransportTest, ChildEnvironmentHoldsOnlyTheFourVariables) {
  core_.Script({{"host_identity", {{{"stdout", Cli().dump()}}}},
                {"status", {{{"stdout", Cli().dump()}}}}});
  // One variable that must reach the child and one that must not. The environments are compared
  // whole below, so any additional variable would fail the test as well.
  ScopedEnv system_root("SystemRoot", "C:\\Windows");
  ScopedEnv secret("VANTORA_UNRELATED_SECRET", "do-not-pass");
  const std::string machine = (core_.dir() / "machine").string();
  {
    ScopedEnv no_machine("VANTORA_MACHINE_ROOT", std::nullopt);
    ASSERT_TRUE(Await(Transport().request({.method = "host_identity"})));
  }
  {
    ScopedEnv machine_root("VANTORA_MACHINE_ROOT", machine);
    ASSERT_TRUE(Await(Transport().request(
        {.method = "status", .epoch = kEpochB, .operationId = kEpochB, .params = "{}"})));
  }
  auto calls = core_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], json({Core().string(), "--request", "host_identity"}));
  // Epoch and operation id were not given, yet their variables are present and empty.
  EXPECT_EQ(calls[0]["env"], json({{"SystemRoot", "C:\\Windows"},
                                   {"VANTORA_HOST_TOKEN_FILE", core_.token().string()},
                                   {"VANTORA_HOST_EPOCH", ""},
                                   {"VANTORA_PROXY_OPERATION_ID", ""}}));
  EXPECT_EQ(calls[0]["stdin"], "");
  // The emulated machine stands for what a Windows child has implicitly.
  EXPECT_EQ(calls[1]["env"], json({{"SystemRoot", "C:\\Windows"},
                                   {"VANTORA_HOST_TOKEN_FILE", core_.token().string()},
                                   {"VANTORA_HOST_EPOCH", kEpochB},
                                   {"VANTORA_PROXY_OPERATION_ID", kEpochB},
                                   {"VANTORA_MACHINE_ROOT", machine}}));
  EXPECT_EQ(calls[1]["stdin"], "{}");
}

TEST_F(TrackedTransportTest, RepliesAndTheirExitCodes) {
  struct Case {
    const char* name;
    json reply;  // {"stdout", "exit"} of the fake core
    std::optional<std::string> failure;
  };
  // Pads the reply to 131073 bytes, one above the cap: the filler is that total less the opening
  // text and the two closing characters. It stays valid JSON, so its size is the reason for the
  // refusal.
  std::string large = R"({"schema":1,"id":"cli","ok":true,"pad":")";
  large += std::string(131073 - large.size() - 2, 'x') + "\"}";
  // The code tells how much is known. Output that does not parse leaves the effect of the request
  // open and gives service_request_unconfirmed, while JSON of the wrong shape, or ok with a
  // failing exit, is invalid_host_report.
  const std::vector<Case> cases = {
      {"ok with exit 1", {{"stdout", Cli().dump()}, {"exit", 1}}, "invalid_host_report"},
      {"refusal with exit 1", {{"stdout", Cli({{"ok", false}}).dump()}, {"exit", 1}}, std::nullopt},
      {"not an object", {{"stdout", "[1]"}}, "invalid_host_report"},
      {"not JSON", {{"stdout", "{\"ok\":"}}, "service_request_unconfirmed"},
      {"not UTF-8", {{"stdout_hex", "7b22223a22ff227d"}}, "service_request_unconfirmed"},
      {"nothing", {{"stdout", ""}}, "service_request_unconfirmed"},
      {"above the cap", {{"stdout", large}}, "report_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_.Script({{"status", {c.reply}}});
    std::filesystem::remove(core_.dir() / "calls.jsonl");
    Outcome<json> reply = Await(Transport().request({.method = "status", .epoch = kEpochB}));
    if (c.failure) {
      ASSERT_FALSE(reply);
      // Compares the whole error, so the kind must be kTracked too.
      EXPECT_EQ(reply.error(), (ConsoleError{ErrorKind::kTracked, *c.failure}));
    } else {
      ASSERT_TRUE(reply) << reply.error().code;
      // The one accepted case is the refusal: the transport delivers it as a value and leaves the
      // meaning of ok to the caller.
      EXPECT_EQ((*reply)["ok"], false);
    }
  }
}

TEST_F(TrackedTransportTest, RequestsRefusedBeforeAnyChild) {
  struct Case {
    const char* name;
    bool bridge;
    TrackedRequest request;
    const char* failure;
  };
  const std::string upper(32, 'A');
  // The last two cases go to the bridge directly. The transport would refuse them first with
  // invalid_tracked_request, for the unknown method and for the absent epoch, and the bridge's own
  // codes would not be seen. The long params are 65535 characters and two quotes, 65537 bytes, one
  // above the limit.
  const std::vector<Case> cases = {
      {"identity with parameters", false, {.method = "host_identity", .params = "{}"},
       "invalid_tracked_request"},
      {"uppercase epoch", false, {.method = "status", .epoch = upper}, "invalid_tracked_request"},
      {"short epoch", false, {.method = "status", .epoch = std::string(31, 'a')},
       "invalid_tracked_request"},
      {"no epoch", false, {.method = "status"}, "invalid_tracked_request"},
      {"managed method", false, {.method = "managed_tun_health", .epoch = kEpochB},
       "invalid_tracked_request"},
      {"unknown method", true, {.method = "stop"}, "invalid_service_request"},
      {"parameters above 64 KiB", true,
       {.method = "status", .params = "\"" + std::string(65535, 'x') + "\""}, "request_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome<json> reply = Await(c.bridge ? Bridge().request(c.request) : Transport().request(c.request));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, c.failure);
  }
  // Checked once after the loop: none of the refused requests started a child.
  EXPECT_TRUE(core_.Calls().empty());
}

TEST_F(TrackedTransportTest, BridgeSendsWhatTheTransportRefuses) {
  core_.Script({{"managed_tun_health", {{{"stdout", Cli().dump()}}}},
                {"status", {{{"stdout", Cli().dump()}}}}});
  EXPECT_TRUE(Await(Bridge().request({.method = "managed_tun_health", .epoch = kEpochB})));
  // Parameters of exactly 64 KiB are sent.
  const std::string largest = "\"" + std::string(65534, 'x') + "\"";
  // 65534 characters and two quotes make exactly 65536 bytes. There is no epoch here, since the
  // bridge does not ask for one.
  EXPECT_TRUE(Await(Bridge().request({.method = "status", .params = largest})));
  auto calls = core_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["stdin"], largest);
}

TEST_F(TrackedTransportTest, MissingServiceIsUnavailable) {
  std::filesystem::remove(core_.token());
  Outcome<json> reply = Await(Transport().request({.method = "host_identity"}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "service_unavailable");
  InstalledServiceCliBridge relative("vantora-core", core_.token(), clock_.console);
  EXPECT_EQ(Await(relative.request({.method = "host_identity"})).error().code,
            "service_unavailable");
}

TEST_F(TrackedTransportTest, ChildThatNeverAnswersIsKilledAtTheBudget) {
  core_.Script({{"status", {{{"sleep_ms", 600000}}}}});
  // The request starts without being awaited; the child's recorded call below shows that it runs.
  Task<json> reply = Transport().request({.method = "status", .epoch = kEpochB});
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return core_.Calls().size() == 1; }, 60000));
  // The clock may move only once the budget timer is armed. Advanced earlier, the timer would be
  // set from the later time and the 45 seconds would not run out.
  ASSERT_TRUE(clock_.manual.WaitForTimerDue(clock_.Now() + 45s, 60s));
  clock_.manual.Advance(45s);
  Outcome<json> result = Await(reply);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "service_request_unconfirmed");
  // Signal 0 delivers nothing and just tests whether the process exists. A killed child that was
  // not yet reaped would still be found, so this also shows that it was collected.
  EXPECT_NE(::kill(core_.Calls()[0]["pid"].get<int>(), 0), 0);
}

// The 33 and 31 character texts lie on either side of the required length, and g is the first
// letter past the hexadecimal digits. Null and 7 reach the type test, which must answer false
// without throwing.
TEST(ValidTrackedIdTest, OnlyLowercaseHexOfThirtyTwo) {
  EXPECT_TRUE(validTrackedId(json(kEpochB)));
  EXPECT_FALSE(validTrackedId(json(std::string(32, 'A'))));
  EXPECT_FALSE(validTrackedId(json(std::string(33, 'a'))));
  EXPECT_FALSE(validTrackedId(json(std::string(31, 'a'))));
  EXPECT_FALSE(validTrackedId(json(std::string(32, 'g'))));
  EXPECT_FALSE(validTrackedId(json(nullptr)));
  EXPECT_FALSE(validTrackedId(json(7)));
}

}  // namespace
}  // namespace vantora::ui::console
