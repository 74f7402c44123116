/*
 * Drives `MethodChannelMobilePlatformBridge` and `AndroidPlatformBridge` against a scripted host
 * and checks what reaches the UI. A test scripts an answer or error by method name, calls the
 * bridge, then looks at the returned value, the arguments the host recorded or the debug lines.
 * Events go the other way: the test registers a listener first, then has the host emit, and
 * compares the texts received. A method with no scripted answer stands for a host without that
 * handler, a case the two clients treat differently from a host error.
 */
#include "mobile/core/bridge.h"

#include <gtest/gtest.h>

#include "testing/mobile/android_host_double.h"

namespace vantora::mobile {
namespace {

using vantora::testing::AndroidHostDouble;

// Members are built in the order they are declared, so `host_` and `debug_` have to stay above
// `bridge_`, which holds references to the host and appends to `debug_` through the captured
// `this`.
class MobileBridgeTest : public ::testing::Test {
 protected:
  AndroidHostDouble host_;
  std::vector<std::string> debug_;
  // The one double is passed twice because it plays both the method channel and the event channel.
  MethodChannelMobilePlatformBridge bridge_{host_, host_, [this](const std::string& line) { debug_.push_back(line); }};
  const Context ctx_ = Context::Background();
};

// A missing handler and an empty answer both mean that no permission step is needed; only an
// explicit false or a host error gives false.
TEST_F(MobileBridgeTest, PrepareVpnAnswers) {
  EXPECT_EQ(bridge_.prepareVpn(ctx_), true) << "a host without the handler";
  host_.AnswerValue("prepareVpn", nullptr);
  EXPECT_EQ(bridge_.prepareVpn(ctx_), true) << "no value";
  host_.AnswerValue("prepareVpn", false);
  EXPECT_EQ(bridge_.prepareVpn(ctx_), false);
  host_.AnswerError("prepareVpn", "denied");
  EXPECT_EQ(bridge_.prepareVpn(ctx_), false);
  // Comparing the whole vector also proves that the three earlier calls logged nothing.
  EXPECT_EQ(debug_, std::vector<std::string>{"prepareVpn platform exception: denied"});
}

TEST_F(MobileBridgeTest, StartAndStopFailuresCarryTheHostsWords) {
  // An empty host message would leave the user without a reason, so the fixed text takes its
  // place.
  host_.AnswerError("startVpn", "");
  Status started = bridge_.startVpn(ctx_, "https://s", "n1", "{}", {"com.a.b"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), kStartVpnFailedText);
  host_.AnswerError("startVpn", "no tun");
  EXPECT_EQ(bridge_.startVpn(ctx_, "https://s", "n1", "{}", {}).error().Text(), "no tun");
  // Failed calls are recorded too, so index 0 is still the first start, the one with a bypassed
  // app.
  ASSERT_EQ(host_.Calls().size(), 2u);
  EXPECT_EQ(host_.Calls()[0].arguments,
            Json::parse(R"({"subscriptionUrl": "https://s", "selectedNodeId": "n1",
                            "coreConfigJson": "{}", "disallowedApplications": ["com.a.b"]})"));
  host_.AnswerError("stopVpn", "");
  EXPECT_EQ(bridge_.stopVpn(ctx_).error().Text(), kStopVpnFailedText);
  // Stopping has no result to return, so a null answer counts as success.
  host_.AnswerValue("stopVpn", nullptr);
  EXPECT_TRUE(bridge_.stopVpn(ctx_));
}

// A host may answer with an error message of any size: what is kept of it (the state's error,
// the debug line, a crash report's line) is bounded, cut before a character and marked.
TEST_F(MobileBridgeTest, HugeHostMessagesAreBounded) {
  // 5 MB of two-byte letters after one ASCII byte: a cut at the bound falls inside a letter.
  std::string huge = "x";
  while (huge.size() < 5'000'000) huge += "ж";
  // The limit allows for the prefix, 2048 bytes of message and the three bytes of "…". With a cut
  // at 2048, the "x" and 1023 letters fill 2047 bytes and the next letter would be split, so it
  // has to go entirely.
  auto bounded = [&](const std::string& text, const std::string& prefix) {
    EXPECT_TRUE(text.starts_with(prefix + "xжж")) << text.substr(0, 40);
    EXPECT_LE(text.size(), prefix.size() + kMaxHostMessageBytes + std::string("…").size());
    EXPECT_TRUE(text.ends_with("ж…")) << "cut before a character and marked";
  };
  host_.AnswerError("startVpn", huge);
  bounded(bridge_.startVpn(ctx_, "https://s", "n1", "{}", {}).error().Text(), "");
  host_.AnswerError("stopVpn", huge);
  bounded(bridge_.stopVpn(ctx_).error().Text(), "");
  host_.AnswerError("prepareVpn", huge);
  // The error becomes a plain false here, so the bounded text can only be looked for in the debug
  // line.
  EXPECT_FALSE(*bridge_.prepareVpn(ctx_));
  ASSERT_EQ(debug_.size(), 1u);
  bounded(debug_[0], "prepareVpn platform exception: ");

  std::vector<std::string> events;
  bridge_.listenEvents([&](const std::string& text) { events.push_back(text); });
  host_.Emit(Json{{"state", "error"}, {"message", huge}});
  // `strictMode` switches the event from the short "error: " form to a JSON text, so the bound is
  // checked on both paths.
  host_.Emit(Json{{"state", "error"}, {"message", huge}, {"strictMode", true}});
  ASSERT_EQ(events.size(), 2u);
  bounded(events[0], "error: ");
  const Json structured = Json::parse(events[1]);
  bounded(structured["message"].get<std::string>(), "");
}

// The first seven calls run with nothing scripted, so each shows its default for a missing
// handler.
TEST_F(MobileBridgeTest, DefaultsForMissingOrFailingAnswers) {
  EXPECT_FALSE(bridge_.retryVpn(ctx_));
  EXPECT_FALSE(bridge_.getStrictMode(ctx_));
  EXPECT_FALSE(bridge_.isLockdownEnabled(ctx_));
  EXPECT_FALSE(bridge_.getInitialLink(ctx_));
  EXPECT_EQ(bridge_.getDeviceInfo(ctx_), Json::object());
  EXPECT_EQ(bridge_.getServiceLogs(ctx_), "");
  EXPECT_FALSE(bridge_.openSettings(ctx_, "openVpnSettings"));
  host_.AnswerValue("setStrictMode", true);
  EXPECT_TRUE(bridge_.setStrictMode(ctx_, true));
  EXPECT_EQ(host_.Calls().back().arguments, Json::parse(R"({"strictMode": true})"));
  host_.AnswerError("shareReportFile", "busy");
  EXPECT_FALSE(bridge_.shareReportFile(ctx_, "/r.zip"));
  EXPECT_EQ(debug_.back(), "shareReportFile failed: busy");

  // Headers are the exception to the defaults: the caller gets the failure itself rather than an
  // empty list.
  EXPECT_FALSE(bridge_.getSubscriptionHeaders(ctx_)) << "a missing handler is passed on";
  host_.AnswerValue("getSubscriptionHeaders", Json::parse(R"({"x-hwid": "abc", "x-ver": 42})"));
  auto headers = bridge_.getSubscriptionHeaders(ctx_);
  ASSERT_TRUE(headers);
  // Header values have to be text, so the number 42 arrives as "42".
  EXPECT_EQ(*headers, (HeaderList{{"x-hwid", "abc"}, {"x-ver", "42"}}));
}

TEST_F(MobileBridgeTest, InstalledApps) {
  // Of the four entries two survive: the empty package name and the bare 5 are dropped, and the
  // entry without a name shows its package name instead.
  host_.AnswerValue("getInstalledApps", Json::parse(R"([{"packageName": "", "name": "x"},
    {"packageName": "com.a.b"}, 5, {"packageName": "com.c.d", "name": "Cd"}])"));
  auto apps = bridge_.getInstalledApps(ctx_);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].name, "com.a.b");
  EXPECT_EQ(apps[1].name, "Cd");
  AndroidPlatformBridge screens(host_);
  auto listed = screens.getInstalledApps(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  host_.AnswerError("getInstalledApps", "gone");
  // For the screens a host error is a successful empty list, while a missing handler stays a
  // failure, as the next check shows.
  EXPECT_TRUE(screens.getInstalledApps(ctx_)->empty());
  EXPECT_FALSE(screens.getServiceLogs(ctx_)) << "no handler: passed on";
  host_.AnswerError("getServiceLogs", "gone");
  // The "x" would appear only if the call had failed, so this tells an empty log from an error.
  EXPECT_EQ(screens.getServiceLogs(ctx_).value_or("x"), "");
}

TEST_F(MobileBridgeTest, EventTexts) {
  std::vector<std::string> texts;
  bridge_.listenEvents([&](const std::string& text) { texts.push_back(text); });
  // The state is matched without regard to case, so "ERROR" still gives the "error: " form.
  host_.Emit(Json::parse(R"({"state": "ERROR", "message": "m"})"));
  host_.Emit(Json::parse(R"({"state": "connected", "strictMode": true})"));
  host_.Emit("connected");
  // "yes" is not a boolean and counts as false, while the timestamp passes through unchanged.
  host_.Emit(Json::parse(R"({"state": "connected", "isLockdown": "yes", "connectedSince": 1700000000000})"));
  // With no usable state the listener gets the event's own JSON.
  host_.Emit(Json::parse(R"({"state": ""})"));
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "error: m");
  Json strict = Json::parse(texts[1]);
  EXPECT_EQ(strict["isLockdown"], false);
  EXPECT_EQ(strict["strictMode"], true);
  EXPECT_TRUE(strict["message"].is_null());
  EXPECT_EQ(texts[2], "connected");
  EXPECT_EQ(Json::parse(texts[3])["isLockdown"], false);
  EXPECT_EQ(Json::parse(texts[3])["connectedSince"], 1700000000000);
  EXPECT_EQ(texts[4], R"({"state":""})");

  AndroidHostDouble closed;
  closed.RefuseEventStream();
  MethodChannelMobilePlatformBridge quiet(closed, closed);
  // This listener appends to the same `texts`, so a count still at five proves that the refused
  // stream delivered nothing.
  quiet.listenEvents([&](const std::string& text) { texts.push_back(text); });
  closed.Emit("connected");
  EXPECT_EQ(texts.size(), 5u);
}

TEST_F(MobileBridgeTest, DeepLinksFromTheHost) {
  std::vector<std::string> links;
  bridge_.listenDeepLinks([&](const std::string& link) { links.push_back(link); });
  host_.DeliverDeepLink("vantora://x");
  // Only a text sent through the deep link method reaches the listener; the number and the call to
  // another method are dropped.
  host_.DeliverDeepLink(5);
  host_.CallUi("other", "vantora://y");
  EXPECT_EQ(links, std::vector<std::string>{"vantora://x"});
}

}  // namespace
}  // namespace vantora::mobile
