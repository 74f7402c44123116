/*
 * Covers the path from subscription keys to the effective list, then the cleaning of names and the
 * stored form. The cases pin down the difference between no policy, a policy that is off and one
 * with an empty list, as these lead to different results in apply.
 */
#include "client/runtime/engine/xraytun/process_bypass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantora::engine {
namespace {

using json = ConfigJson;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An object without policy keys and a value that is no object both give no policy. The defaults
// are still cleaned: "bad" lacks the extension and the second "a.exe" is a repeat.
TEST(XrayTunProcessBypassPolicy, NoKeysMeansNoPolicyAndSanitisedDefaults) {
  EXPECT_FALSE(ParseWindowsProcessBypassPolicy(json{{"log", json::object()}}));
  EXPECT_FALSE(ParseWindowsProcessBypassPolicy(json::array()));
  EXPECT_THAT(ApplyProcessBypassPolicy(std::nullopt, {"a.exe", "bad", "a.exe"}),
              ElementsAre("a.exe"));
}

// Key and value are matched without regard to case, and the blank after "ByPass" is trimmed.
TEST(XrayTunProcessBypassPolicy, Mode) {
  auto on = ParseWindowsProcessBypassPolicy(json{{"Per-App-Proxy-Mode-Windows", "ByPass "}});
  ASSERT_TRUE(on);
  EXPECT_FALSE(on->Off);
  EXPECT_THAT(on->apply({"game.exe"}), ElementsAre("game.exe"));
  // An empty text, a number and null count as a mode that is not "bypass". The add key is there to
  // show that its list is ignored.
  for (const json& mode : {json("off"), json(""), json(1), json(nullptr)}) {
    auto off = ParseWindowsProcessBypassPolicy(
        json{{"per-app-proxy-mode-windows", mode}, {"per-app-proxy-list-windows-add", "x.exe"}});
    ASSERT_TRUE(off) << mode;
    EXPECT_TRUE(off->Off);
    EXPECT_THAT(off->List, IsEmpty());
    EXPECT_THAT(off->apply({"game.exe"}), IsEmpty());
  }
}

// The "-set" key outranks the plain one, so "c.exe" must not appear in the list.
TEST(XrayTunProcessBypassPolicy, ReplaceKeysInPriorityOrderAndAdd) {
  auto set = ParseWindowsProcessBypassPolicy(json{
      {"per-app-proxy-list-windows-set", "a.exe, b.exe"}, {"per-app-proxy-list-windows", "c.exe"}});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->Replace);
  EXPECT_THAT(set->List, ElementsAre("a.exe", "b.exe"));
  EXPECT_THAT(set->apply({"game.exe"}), ElementsAre("a.exe", "b.exe"));

  // The underscore spelling works as a replace key too. The number 5 is skipped, and the added
  // name follows the replacement list.
  auto underscore = ParseWindowsProcessBypassPolicy(
      json{{"PER_APP_PROXY_LIST_WINDOWS", json::array({"c.exe", 5, "d.exe"})},
           {"per-app-proxy-list-windows-add", "e.exe"}});
  ASSERT_TRUE(underscore);
  EXPECT_TRUE(underscore->Replace);
  EXPECT_THAT(underscore->List, ElementsAre("c.exe", "d.exe", "e.exe"));

  auto add = ParseWindowsProcessBypassPolicy(json{{"per-app-proxy-list-windows-add", "e.exe"}});
  ASSERT_TRUE(add);
  EXPECT_FALSE(add->Replace);
  // "e.exe" comes from both the defaults and the policy and is kept once, at its first position.
  EXPECT_THAT(add->apply({"game.exe", "e.exe"}), ElementsAre("game.exe", "e.exe"));
}

TEST(XrayTunProcessBypassPolicy, ListValues) {
  // Splitting neither trims nor drops anything: the blank stays, and the final comma yields an
  // empty part.
  EXPECT_THAT(processListValues(json("a.exe, b.exe,")), ElementsAre("a.exe", " b.exe", ""));
  EXPECT_THAT(processListValues(json::array({"a.exe", true, "b.exe"})),
              ElementsAre("a.exe", "b.exe"));
  EXPECT_THAT(processListValues(json(3)), IsEmpty());
}

TEST(XrayTunProcessBypassPolicy, Sanitise) {
  // Each pair is an input and its normalised form, with an empty text for a refused one. Some
  // literals are split after a hex escape because the "b" that follows is a hex digit and would be
  // read as part of it.
  const std::pair<std::string, std::string> cases[] = {
      {"  Telegram.EXE ", "Telegram.EXE"},
      {"C:\\Program Files\\App\\app.exe", "C:/Program Files/App/app.exe"},
      {"\\\\server\\share\\tool.exe", "//server/share/tool.exe"},
      {"\\\\server\\tool.exe", ""},
      {"folder\\app.exe", ""},
      {"C:app.exe", ""},
      {"app.com", ""},
      {"a\tb.exe", ""},
      // Control characters, ASCII or not, and the characters next to them.
      {"a\x1f" "b.exe", ""},
      {"a\x7f" "b.exe", ""},
      {"a\xc2\x85" "b.exe", ""},
      {"a\xc2\x9f" "b.exe", ""},
      {"a b~.exe", "a b~.exe"},
      {"a\xc2\xa0" "b.exe", "a\xc2\xa0" "b.exe"},
      {"caf\xc3\xa9.exe", "caf\xc3\xa9.exe"},
      {"C:\\x\\..\\app.exe", ""},
      {"C:\\dir.\\app.exe", ""},
      {"C:\\dir \\app.exe", ""},
      {"C:\\a|b\\app.exe", ""},
      {"it's.exe", ""},
      {std::string(257, 'a') + ".exe", ""},
      {std::string(256, 'a') + ".exe", std::string(256, 'a') + ".exe"},
  };
  for (const auto& [in, want] : cases) {
    auto out = sanitizeProcessBypass({in});
    EXPECT_EQ(out.empty() ? "" : out[0], want) << in;
  }
  EXPECT_THAT(sanitizeProcessBypass({"a.exe", "A.exe", "a.exe"}), ElementsAre("a.exe", "A.exe"));
  // Of 600 valid, distinct names, p0 through p499 are examined and kept.
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("p" + std::to_string(i) + ".exe");
  auto kept = sanitizeProcessBypass(many);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.back(), "p499.exe");
}

TEST(XrayTunProcessBypassPolicy, StoredFormRoundTrips) {
  ProcessBypassPolicy policy{false, true, {"a.exe"}};
  json stored = ProcessBypassPolicyToJson(policy);
  // "off" is false and therefore left out of the stored object.
  EXPECT_EQ(stored, (json{{"replace", true}, {"list", {"a.exe"}}}));
  EXPECT_EQ(*ProcessBypassPolicyFromJson(stored), policy);
  EXPECT_EQ(ProcessBypassPolicyToJson(ProcessBypassPolicy{}), json::object());
  // A wrong member type and an unknown member are both refused instead of being ignored.
  EXPECT_FALSE(ProcessBypassPolicyFromJson(json{{"off", "yes"}}));
  EXPECT_FALSE(ProcessBypassPolicyFromJson(json{{"other", true}}));
}

}  // namespace
}  // namespace vantora::engine
