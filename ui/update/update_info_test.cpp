/*
 * Checks how update descriptions are read from JSON, compared, matched to a processor and written
 * back. Addresses are built from the primary domain at run time, so the cases follow whatever
 * domain the fallback manager names. Documents go through fromJson, whose result is checked as a
 * value or by its error code and text. The version and notes checks call the constructor directly,
 * which takes values such as the address "u" that reading would refuse.
 */
#include "ui/update/update_info.h"

#include <gtest/gtest.h>

#include "ui/support/domain_fallback.h"

namespace vantora::ui::update {
namespace {

using nlohmann::ordered_json;

// Asked anew on each call, so the manager is not consulted while the globals of this file are
// being initialised.
std::string Primary() { return support::DomainFallbackManager::primaryDomain().toStdString(); }
std::string Installer() { return "https://" + Primary() + "/client/windows/setup.exe"; }
// The parentheses matter: with braces this would be the two characters '@' (code 64) and 'c', not
// a digest of 64 digits.
const std::string kSha(64, 'c');

TEST(UpdateInfoTest, ReadingTrimsAndLeavesOptionalFieldsAbsent) {
  Result<UpdateInfo> info =
      UpdateInfo::fromJson({{"version", "  1.2.4 "}, {"url", " " + Installer() + "\t"}});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->version(), "1.2.4");
  EXPECT_EQ(info->url(), Installer());
  EXPECT_TRUE(info->changes().empty());
  // Each optional converts to whether it holds a value, so even a size of 0 would count as present
  // and fail here.
  EXPECT_FALSE(info->sha256() || info->size() || info->expiresAt() || info->notes() ||
               info->minVersion() || info->abis());
  // Objects of ordered_json compare in member order, so version must come before url, and an
  // absent field must be left out, not written as null.
  EXPECT_EQ(info->toJson(), (ordered_json{{"version", "1.2.4"}, {"url", Installer()}}));
}

TEST(UpdateInfoTest, ReadingFailures) {
  // Each document breaks one rule, so the message shows which check refused it. A blank version
  // reads like a missing one because it is trimmed first, a digest in capitals is refused, not
  // lowered, and a size of 1.5 is refused, not cut to 1. Index 2 in the host message is the first
  // entry after the backend's two domains.
  const std::pair<ordered_json, std::string> cases[] = {
      {{{"url", Installer()}}, "Missing or empty \"version\" field"},
      {{{"version", " "}, {"url", Installer()}}, "Missing or empty \"version\" field"},
      {{{"version", "1.0.0"}}, "Missing or empty \"url\" field"},
      {{{"version", "1.0.0"}, {"url", "http://" + Primary() + "/a.exe"}},
       "Disallowed update URL: scheme must be https:// and host must be " + Primary() +
           " or " + updateDownloadHosts()[2] + " (or subdomains)"},
      {{{"version", "1.0.0"}, {"url", Installer()}, {"abis", {{"x86", {{"url", Installer()}, {"sha256", std::string(64, 'C')}, {"size", 1}}}}}},
       "abi_sha256_missing_or_invalid"},
      {{{"version", "1.0.0"}, {"url", Installer()}, {"abis", {{"x86", {{"url", Installer()}, {"sha256", kSha}, {"size", 0}}}}}},
       "abi_size_missing_or_invalid"},
      {{{"version", "1.0.0"}, {"url", Installer()}, {"abis", {{"x86", {{"url", Installer()}, {"sha256", kSha}, {"size", 1.5}}}}}},
       "abi_size_missing_or_invalid"},
      {{{"version", "1.0.0"}, {"url", Installer()}, {"abis", {{"x86", {{"sha256", kSha}, {"size", 1}}}}}},
       "abi_url_missing"},
  };
  for (const auto& [doc, message] : cases) {
    Result<UpdateInfo> info = UpdateInfo::fromJson(doc);
    ASSERT_FALSE(info) << doc.dump();
    EXPECT_EQ(info.error().Code(), kUpdateInfoInvalid) << doc.dump();
    EXPECT_EQ(info.error().Text(), message) << doc.dump();
  }
  // A number where text belongs is told apart from a broken rule by its code.
  Result<UpdateInfo> typed = UpdateInfo::fromJson({{"version", 1}, {"url", Installer()}});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Code(), kUpdateInfoType);
  // With the host check skipped, a plain http address on an unlisted host is accepted, and a
  // version of one part is enough.
  EXPECT_TRUE(UpdateInfo::fromJson({{"version", "1"}, {"url", "http://any.example/x"}}, true));
}

TEST(UpdateInfoTest, HostAllowList) {
  // "evil" is joined to the domain without a dot, so a bare suffix comparison would wrongly accept
  // it. A port does not affect the host match, while user information refuses the link even on a
  // listed host.
  const std::pair<std::string, bool> cases[] = {
      {Installer(), true},
      {"https://cdn." + Primary() + "/x", true},
      {"https://evil" + Primary() + "/x", false},
      {"http://" + Primary() + "/x", false},
      {"https://user:pw@" + Primary() + "/x", false},
      {"https://" + Primary() + ":8443/x", true},
      {"https://objects.githubusercontent.com/x", true},
      {"https://t.me/vantora", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(UpdateInfo::isAllowedBinaryUpdateUrl(url), allowed) << url;
  }
  EXPECT_TRUE(UpdateInfo::isAllowedBrowserUrl("https://t.me/vantora"));
}

TEST(UpdateInfoTest, ArtifactsAreReadKeyedAndChosenByProcessor) {
  const ordered_json artifact = {{"url", Installer()}, {"sha256", kSha}, {"size", 7}};
  // A null "abis" counts as absent, so the entries are taken from "artifacts" instead.
  ordered_json doc = {{"version", "1.0.0"}, {"url", Installer()}, {"abis", nullptr},
                      {"artifacts", {{" AArch64 ", artifact}, {"bad", 3},
                                     {"amd64", {{"url", "https://elsewhere.example/a"}, {"sha256", kSha}, {"size", 1}}}}}};
  Result<UpdateInfo> info = UpdateInfo::fromJson(doc);
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_TRUE(info->abis());
  ASSERT_EQ(info->abis()->size(), 1u);  // the other host is dropped, the non-object skipped
  // The key is stored trimmed and lower-cased but not turned into its canonical name; the lookup
  // below bridges that gap.
  EXPECT_EQ(info->abis()->at(0).first, "aarch64");
  // The description has no size of its own, so the 7 can only come from the artifact found under
  // the alias "aarch64".
  EXPECT_EQ(info->resolveForAbi({"arm64-v8a"}).size(), 7);
  // With no matching artifact the description comes back unchanged.
  EXPECT_EQ(info->resolveForAbi({"x86"}), *info);

  ordered_json amd = {{"version", "1.0.0"}, {"url", Installer()},
                      {"abis", {{"amd64", {{"url", Installer() + "?64"}, {"sha256", kSha}, {"size", 9}}}}}};
  Result<UpdateInfo> second = UpdateInfo::fromJson(amd);
  ASSERT_TRUE(second);
  // Preferences are tried in order: "x86" has no entry, then "x86_64" finds the one stored as
  // "amd64".
  EXPECT_EQ(second->resolveForAbi({"x86", "x86_64"}).size(), 9);

  ordered_json all_dropped = doc;
  all_dropped["artifacts"] = {{"x", {{"url", "https://elsewhere.example/a"}, {"sha256", kSha}, {"size", 1}}}};
  // When the host check drops the last entry, the list is absent instead of empty, and the reading
  // still succeeds.
  EXPECT_FALSE(UpdateInfo::fromJson(all_dropped)->abis());
}

TEST(UpdateInfoTest, VersionsNotesAndEquality) {
  UpdateInfo info("2.1.0", Installer(), kSha, 10, std::nullopt, "  Быстрее подключение  ", "2.0.0");
  // The second part decides, 1 against 0, so the larger 9 in the last part does not count.
  EXPECT_TRUE(info.isNewerThan("2.0.9"));
  EXPECT_FALSE(info.isNewerThan("2.1.0"));
  EXPECT_FALSE(info.isNewerThan("garbage"));
  EXPECT_TRUE(info.isMandatoryFor("1.9.9"));
  // The minimum itself is still accepted; only versions below 2.0.0 must update.
  EXPECT_FALSE(info.isMandatoryFor("2.0.0"));
  EXPECT_FALSE(info.isMandatoryFor("garbage"));
  EXPECT_EQ(info.meaningfulNotes(), "Быстрее подключение");
  // "1.2.3" has three parts and hides the notes, while the "1.2" further down has two and does
  // not.
  EXPECT_FALSE(UpdateInfo("1", "u", {}, {}, {}, "Fixes for 1.2.3").meaningfulNotes());
  EXPECT_FALSE(UpdateInfo("1", "u", {}, {}, {}, "Vantora 2 Beta").meaningfulNotes());
  EXPECT_TRUE(UpdateInfo("1", "u", {}, {}, {}, "Version 1.2 fixes").meaningfulNotes());

  ordered_json doc = {{"version", "1.0.0"}, {"url", Installer()}, {"changes", {"a", " b ", nullptr, ""}}};
  Result<UpdateInfo> one = UpdateInfo::fromJson(doc);
  Result<UpdateInfo> two = UpdateInfo::fromJson(doc);
  ASSERT_TRUE(one && two);
  // Entries are trimmed, and null or empty ones are left out.
  EXPECT_EQ(one->changes(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*one, *two);
  doc["changes"] = {"b", "a"};
  // The same two entries in another order make a different description.
  EXPECT_NE(*one, *UpdateInfo::fromJson(doc));
}

TEST(UpdateInfoTest, ExpiryIsWrittenInUtcWithMilliseconds) {
  const WallTime t = WallTime(std::chrono::milliseconds(1'790'000'000'123));
  UpdateInfo info("1.0.0", Installer(), std::nullopt, std::nullopt, t);
  EXPECT_EQ(info.toJson()["expiresAt"], FormatIsoUtc(t));
  EXPECT_TRUE(FormatIsoUtc(t).ends_with(".123Z"));
  // 123 ms alone needs three digits; 4 microseconds more widen the fraction to six, 123004.
  EXPECT_TRUE(FormatIsoUtc(t + std::chrono::microseconds(4)).ends_with(".123004Z"));
  Result<UpdateInfo> back = UpdateInfo::fromJson(info.toJson());
  ASSERT_TRUE(back);
  // The milliseconds must survive being written and read back.
  EXPECT_EQ(back->expiresAt(), t);
}

}  // namespace
}  // namespace vantora::ui::update
