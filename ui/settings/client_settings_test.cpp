/*
 * Pins down the settings format and the value's behaviour through its public interface, mostly by
 * feeding JSON text to FromRawJson and checking the value or the text written back. The expected
 * documents are compared character by character, so a new key, a changed default or a different
 * key order fails here first. Further tests cover equality and hashing, CopyWith, the split
 * between advanced and cosmetic fields, and how a theme setting is normalised and resolved to a
 * brightness.
 */
#include "ui/settings/client_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "ui/settings/setting_text.h"
#include "ui/theme/app_theme_mode.h"

namespace vantora::ui::settings {
namespace {

// The adjacent raw strings join into one line without spaces or line feeds, just as the compact
// writer puts it out.
constexpr char kDefaultsDocument[] =
    R"({"mode":"simple","node_selection":"auto","transport_protocol":"auto",)"
    R"("strict_kill_switch":false,"app_bypass_list":[],"custom_bypass_domains":[],)"
    R"("lan_bypass":true,"game_bypass":true,"dns_provider":"secure","custom_dns":"",)"
    R"("block_ipv6":true,"auto_launch":true,"auto_connect":false,"close_to_tray":true,)"
    R"("update_channel":"vuru","theme_mode":"system","send_crash_reports":true})";

TEST(ClientSettingsTest, DefaultsAreOneLineOfSeventeenKeys) {
  std::string text = ClientSettings().ToRawJson();
  EXPECT_EQ(text, kDefaultsDocument);
  // Parsing the text again counts distinct keys, and also proves that the line is valid JSON.
  EXPECT_EQ(nlohmann::json::parse(text).size(), 17u);
}

TEST(ClientSettingsTest, UnusableDocumentsGiveTheDefaults) {
  // The inputs fail at different stages: some are not JSON, some are JSON but not an object, and
  // the last three are objects with a list key of the wrong kind. In those, "advanced" and the
  // false lan_bypass must be lost as well. The empty object is accepted and simply has nothing to
  // change.
  for (const char* text :
       {"{}", "[]", "null", "5", "\"x\"", "not json", "",
        "{\"mode\":", R"({"mode":"advanced","app_bypass_list":"x"})",
        R"({"custom_bypass_domains":{"a":1},"lan_bypass":false})", R"({"app_bypass_list":7})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ClientSettings::FromRawJson(text), ClientSettings());
  }
}

TEST(ClientSettingsTest, ReadsEachKeyByItsOwnRule) {
  // Pairs a document with a condition on the value read from it, so that a new reading rule can be
  // covered by one more row.
  struct Case {
    const char* document;
    std::function<bool(const ClientSettings&)> holds;
  };
  // Several rows use a near miss to show which way a key falls. The string "false" and the number
  // 0 leave a switch that defaults to true as it is, and the string "true" does not turn on one
  // that defaults to false.
  const Case cases[] = {
      {R"({"mode":" Advanced "})", [](auto& s) { return s.mode() == ClientMode::kAdvanced; }},
      {R"({"mode":1})", [](auto& s) { return s.mode() == ClientMode::kSimple; }},
      {R"({"lan_bypass":"false"})", [](auto& s) { return s.lan_bypass(); }},
      {R"({"lan_bypass":false})", [](auto& s) { return !s.lan_bypass(); }},
      {R"({"block_ipv6":0,"auto_launch":null})",
       [](auto& s) { return s.block_ipv6() && s.auto_launch(); }},
      {R"({"strict_kill_switch":"true"})", [](auto& s) { return !s.strict_kill_switch(); }},
      {R"({"strict_kill_switch":true,"auto_connect":true})",
       [](auto& s) { return s.strict_kill_switch() && s.auto_connect(); }},
      {R"({"theme_mode":"DARK"})", [](auto& s) { return s.theme_mode() == "dark"; }},
      {R"({"theme_mode":"auto"})", [](auto& s) { return s.theme_mode() == "system"; }},
      {R"({"theme_mode":null})", [](auto& s) { return s.theme_mode() == "system"; }},
      {R"({"update_channel":5})", [](auto& s) { return s.update_channel() == "5"; }},
      {R"({"update_channel":true})", [](auto& s) { return s.update_channel() == "true"; }},
      {R"({"transport_protocol":"carrier-pigeon"})",
       [](auto& s) { return s.transport_protocol() == "carrier-pigeon"; }},
      {R"({"custom_bypass_domains":[1,null,"a"]})",
       [](auto& s) {
         // A null inside the list becomes the text "null" and keeps its place, whereas null in
         // place of the whole list gives an empty one, as the next row shows.
         return s.custom_bypass_domains() == std::vector<std::string>{"1", "null", "a"};
       }},
      {R"({"app_bypass_list":null,"unknown":1})",
       [](auto& s) { return s.app_bypass_list().empty(); }},
  };
  for (const Case& c : cases) {
    // Names the document in a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.document);
    EXPECT_TRUE(c.holds(ClientSettings::FromRawJson(c.document)));
  }
}

TEST(ClientSettingsTest, WritingKeepsOnlyTheSeventeenKeysInOrder) {
  // The input has its keys out of order and one unknown key, so the output shows both the fixed
  // order and the dropping of "extra". The list items must stay as "b", "a", because lists are not
  // sorted.
  ClientSettings s = ClientSettings::FromRawJson(
      R"({"theme_mode":"dark","extra":1,"mode":"advanced","custom_bypass_domains":["b","a"]})");
  EXPECT_EQ(s.ToRawJson(),
            R"({"mode":"advanced","node_selection":"auto","transport_protocol":"auto",)"
            R"("strict_kill_switch":false,"app_bypass_list":[],"custom_bypass_domains":["b","a"],)"
            R"("lan_bypass":true,"game_bypass":true,"dns_provider":"secure","custom_dns":"",)"
            R"("block_ipv6":true,"auto_launch":true,"auto_connect":false,"close_to_tray":true,)"
            R"("update_channel":"vuru","theme_mode":"dark","send_crash_reports":true})");
  // Reading back what was written must give an equal value.
  EXPECT_EQ(ClientSettings::FromRawJson(s.ToRawJson()), s);
}

TEST(ClientSettingsTest, EqualityAndHashFollowListContentAndOrder) {
  auto a = ClientSettings().CopyWith({.custom_bypass_domains = {{"a", "b"}}});
  auto b = ClientSettings().CopyWith({.custom_bypass_domains = {{"a", "b"}}});
  auto c = ClientSettings().CopyWith({.custom_bypass_domains = {{"b", "a"}}});
  EXPECT_EQ(a, b);
  // Equal hashes are required for equal values only. No check demands that the hash of c differs,
  // since collisions are allowed.
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_NE(a, c);
  // a and b collapse into one element and c stays apart, which gives 2. This also exercises the
  // std::hash specialisation.
  std::unordered_set<ClientSettings> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ClientSettingsTest, CopyWithNormalisesTheTheme) {
  // The text goes through trimming and lower-casing: " Light " becomes "Light", then "light".
  // "sepia" survives both steps but is not a known theme, so it falls back to "system".
  EXPECT_EQ(ClientSettings().CopyWith({.theme_mode = " Light "}).theme_mode(), "light");
  EXPECT_EQ(ClientSettings().CopyWith({.theme_mode = "sepia"}).theme_mode(), "system");
}

TEST(ClientSettingsTest, AdvancedCustomizationsIgnoreCosmeticFields) {
  ClientSettings d;
  EXPECT_FALSE(d.HasAdvancedCustomizations());
  // Each change moves one field away from its default, so a failure points to that field alone.
  for (const ClientSettingsChange& cosmetic :
       {ClientSettingsChange{.mode = ClientMode::kAdvanced},
        ClientSettingsChange{.auto_connect = true}, ClientSettingsChange{.close_to_tray = false},
        ClientSettingsChange{.update_channel = "stable"},
        ClientSettingsChange{.theme_mode = "dark"},
        ClientSettingsChange{.send_crash_reports = false},
        ClientSettingsChange{.auto_launch = false}}) {
    EXPECT_FALSE(d.CopyWith(cosmetic).HasAdvancedCustomizations());
  }
  // custom_dns, game_bypass and dns_provider have no field in ClientSettingsChange, so these cases
  // are built from JSON instead.
  EXPECT_FALSE(
      ClientSettings::FromRawJson(R"({"custom_dns":"1.1.1.1"})").HasAdvancedCustomizations());
  // Here one changed field must be enough by itself to turn the answer to true.
  for (const ClientSettingsChange& real :
       {ClientSettingsChange{.transport_protocol = "xhttp"},
        ClientSettingsChange{.strict_kill_switch = true},
        ClientSettingsChange{.app_bypass_list = {{"x"}}}, ClientSettingsChange{.lan_bypass = false},
        ClientSettingsChange{.block_ipv6 = false}}) {
    EXPECT_TRUE(d.CopyWith(real).HasAdvancedCustomizations());
  }
  EXPECT_TRUE(ClientSettings::FromRawJson(R"({"game_bypass":false})").HasAdvancedCustomizations());
  EXPECT_TRUE(ClientSettings::FromRawJson(R"({"dns_provider":"x"})").HasAdvancedCustomizations());
}

TEST(ThemeModeTest, NormalisesAndResolves) {
  using theme::Brightness;
  EXPECT_EQ(NormalizeThemeSetting(std::nullopt), "system");
  EXPECT_EQ(NormalizeThemeSetting("\t DARK \n"), "dark");
  // With "system" the first argument decides, and dark is the result when it is empty. With
  // "light" or "dark" the setting wins over it, after the same trimming and lower-casing.
  EXPECT_EQ(theme::ResolveThemeMode(std::nullopt, "system"), Brightness::kDark);
  EXPECT_EQ(theme::ResolveThemeMode(Brightness::kLight, "system"), Brightness::kLight);
  EXPECT_EQ(theme::ResolveThemeMode(Brightness::kDark, " LIGHT "), Brightness::kLight);
  EXPECT_EQ(theme::ResolveThemeMode(Brightness::kLight, "dark"), Brightness::kDark);
}

}  // namespace
}  // namespace vantora::ui::settings
