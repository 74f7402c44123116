/*
 * Feeds literal bodies and headers to the parser at a fixed time and checks the resulting record,
 * its summary for the UI and its stored JSON form. Most document tests go through Parse, which
 * supplies the same link and clock, so a result depends only on the body and headers given.
 * Refusals are one table of cases, while accepted answers have a test for each rule. The record
 * tests at the end encode a parsed subscription, decode it again and try malformed records.
 */
#include "client/runtime/profile/subscription/document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/profile/subscription/errors.h"

namespace vantora::profile::subscription {
namespace {

using namespace std::chrono_literals;

// The fixed "now" of the tests. The time strings expected in the summary and round-trip tests are
// worked out from it, so a change here means changing them too.
const WallTime kNow = WallTime(std::chrono::seconds(1'750'000'000));
// The last path segment is long enough to show the masking: the summary must keep its first four
// characters and replace the rest.
constexpr std::string_view kLink = "https://sub.example.com/sub/abcdefghijklmnop";

// One server and one technical outbound, so tests can tell counts of servers (1) from counts of
// tags (2). It is written without spaces, which the round-trip test relies on.
const std::string kProfile = R"({"remarks":"NL","outbounds":[{"tag":"proxy","protocol":"vless"},)"
                             R"({"tag":"direct","protocol":"freedom"}]})";

// An expiry one minute before kNow, so it is in the past for the parser whatever the real time is.
std::string PastExpire() { return "expire=" + std::to_string(1'750'000'000 - 60); }

Result<Subscription> Parse(std::string_view body, const ResponseHeaders& headers = {}) {
  return parseAndValidateSubscription(kLink, headers, body, kNow);
}

// Each row gives an answer that must be refused, with the exact code and message. Several bodies
// appear twice, with and without an expiry signal, to show that the signal changes the error from
// "invalid_response" to "expired".
TEST(DocumentTest, RefusedAnswers) {
  // No outbound here is a usable server: two have technical protocols, and the vless one carries
  // the tag "dns-out", which is not a server tag.
  const std::string server_only_technical =
      R"({"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"},)"
      R"({"tag":"dns-out","protocol":"vless"}]})";
  // The outbound alone would be fine; the foreign engine name is what makes this profile
  // incompatible.
  const std::string other_core =
      R"({"core":"sing-box","outbounds":[{"tag":"proxy","protocol":"vless"}]})";
  // Balanced brackets 600 levels deep. The expected message is the one for a body that is neither
  // object nor array, so for this array the parser itself has to give up.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const struct {
    std::string body;
    ResponseHeaders headers;
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {"", {}, "invalid_response", "empty response body from gateway"},
      {"dmxlc3M6Ly9hYmNAaG9zdDo0NDM=",
       {},
       "invalid_response",
       "response is neither JSON object nor array"},
      {"vless://abc@host:443\nvless://def@host:443",
       {},
       "invalid_response",
       "response is neither JSON object nor array"},
      {"42", {}, "invalid_response", "response is neither JSON object nor array"},
      {deep, {}, "invalid_response", "response is neither JSON object nor array"},
      {other_core, {}, "invalid_response", "unsupported profile type or no compatible outbounds"},
      {other_core, {{"routing", " OFF "}}, "expired", "profile has expired or is incompatible"},
      {other_core,
       {{"routing", "happ://routing/off"}},
       "expired",
       "profile has expired or is incompatible"},
      {server_only_technical,
       {},
       "invalid_response",
       "unsupported profile type or no compatible outbounds"},
      {server_only_technical,
       {{"Subscription-Userinfo", PastExpire()}},
       "expired",
       "profile has expired or is incompatible"},
      // "active" from the gateway outweighs every other signal.
      {server_only_technical,
       {{"Subscription-Userinfo", PastExpire()}, {"X-Vantora-Status", "Active"}},
       "invalid_response",
       "unsupported profile type or no compatible outbounds"},
      {R"({"remarks":"Подписка ИСТЕКЛА","outbounds":[]})",
       {},
       "expired",
       "profile has expired or is incompatible"},
      {R"({"remarks":["x","Subscription EXPIRED"],"outbounds":[]})",
       {},
       "expired",
       "profile has expired or is incompatible"},
      {"[]", {}, "invalid_response", "subscription contains empty profile array"},
      {" null ", {}, "invalid_response", "subscription contains empty profile array"},
      {"[]",
       {{"X-Vantora-Status", "revoked"}},
       "expired",
       "subscription has expired or contains no profiles"},
      {"[]", {{"tun-enable", "0"}}, "expired", "subscription has expired or contains no profiles"},
      {"[]",
       {{"routing-enable", "0"}},
       "expired",
       "subscription has expired or contains no profiles"},
      {"[]",
       {{"sub-info-url", "https://t.me/bot/RENEW"}},
       "expired",
       "subscription has expired or contains no profiles"},
      {"[]",
       {{"X-Subscription-Status", " Revoked"}},
       "expired",
       "subscription has expired or contains no profiles"},
      {R"([{"outbounds":[]},5,"x",)" + other_core + "]",
       {},
       "invalid_response",
       "subscription contains no compatible profiles"},
      {"[{}]",
       {{"Profile-Title", "Подписка закончилась"}},
       "expired",
       "subscription has expired or contains no compatible profiles"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its body, cut to 80 bytes because the nested one is 1200 bytes
    // long.
    SCOPED_TRACE(c.body.substr(0, 80));
    Result<Subscription> got = Parse(c.body, c.headers);
    // Must come before got.error(), which is meaningful only for a failure. An ASSERT ends the
    // whole test, so later rows do not run after one fails here.
    ASSERT_FALSE(got);
    std::optional<SubscriptionError> err = SubscriptionError::From(got.error());
    ASSERT_TRUE(err) << got.error().Text();
    EXPECT_EQ(err->StatusCode, 200);
    EXPECT_EQ(err->Code, c.code);
    EXPECT_EQ(err->Message, c.message);
    // Checks the sentinel as well as the code text, since callers may test for either.
    EXPECT_TRUE(got.error().Is(c.code == "expired" ? ErrSubscriptionExpired : ErrInvalidResponse));
  }
}

// The odd spacing is deliberate: encoding the profile again would lose it. The same body shows
// that " XRAY " is accepted as an engine name and that the title is trimmed while the stored text
// is not.
TEST(DocumentTest, SingleObjectIsKeptByteForByte) {
  const std::string body =
      R"({ "type" : " XRAY ", "remarks": "  Main  ", "outbounds": [ {"tag":"proxy", "protocol":"vless"} ] })";
  Result<Subscription> got = Parse(body);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->RawConfig, body);
  EXPECT_EQ(got->Title, "Main");
  EXPECT_EQ(got->URL, kLink);
  EXPECT_EQ(got->OutboundTags, std::vector<std::string>{"proxy"});
  EXPECT_EQ(got->FetchedAt, Instant::FromWall(kNow));
  // With no headers given, the defaults apply: unlimited use, a six-hour interval and no excluded
  // routes.
  EXPECT_TRUE(got->UserInfo.IsUnlimited);
  EXPECT_EQ(got->UpdateInterval, 6h);
  EXPECT_EQ(got->ExcludeRoutes, std::vector<std::string>{});
}

// The PC profile stands third, behind an incompatible and a compatible one, so neither "first
// element" nor "first compatible" would pass the first half.
TEST(DocumentTest, ListSelectsThePcProfileElseTheFirstCompatible) {
  const std::string first = R"({"remarks":"A","outbounds":[{"tag":"a","protocol":"vless"}]})";
  const std::string second =
      R"({"remarks":"B","serverDescription":"For PC users","outbounds":[{"tag":"b","protocol":"trojan"}]})";
  const std::string third = R"({"remarks":"C","outbounds":[{"tag":"c","protocol":"ss"}]})";
  const std::string incompatible =
      R"({"engine":"mihomo","outbounds":[{"tag":"x","protocol":"vless"}]})";

  // Uneven spaces and a line break between elements check that the chosen profile's text is cut
  // out exactly, without separators around it.
  Result<Subscription> got =
      Parse("[ " + incompatible + ",\n" + first + " , " + second + "," + third + " ]");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->RawConfig, second);
  EXPECT_EQ(got->Title, "B");

  // Without the PC profile the choice falls on the element at index 1, because index 0 names
  // another engine.
  got = Parse("[" + incompatible + "," + first + "," + third + "]");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->RawConfig, first);
}

// Of five outbounds, the "tun" one and the bare text "junk" are dropped. Three stay, but only two
// are listed, because the freedom outbound has no tag.
TEST(DocumentTest, UnsupportedOutboundsAreDroppedAndTheProfileEncodedAgain) {
  const std::string body =
      R"({"remarks":"R","outbounds":[{"tag":"tun-in","protocol":"tun"},{"tag":"Direct","protocol":"VLESS"},)"
      R"("junk",{"protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],"log":{"level":"warn"}})";
  Result<Subscription> got = Parse(body);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->OutboundTags, (std::vector<std::string>{"Direct", "block"}));
  // The protocol keeps the gateway's capitals; lower-casing serves only the comparison.
  EXPECT_EQ(got->Outbounds,
            (std::vector<OutboundInfo>{{"Direct", "VLESS"}, {"block", "blackhole"}}));
  // "block" is a listed tag but not a server, so it is missing here.
  EXPECT_EQ(got->ServerOutboundTags(), std::vector<std::string>{"Direct"});
  nlohmann::ordered_json raw = nlohmann::ordered_json::parse(got->RawConfig);
  // Counts the untagged outbound too, hence three against the two tags above.
  EXPECT_EQ(raw["outbounds"].size(), 3u);
  EXPECT_EQ(raw.begin().key(), "remarks");  // member order survives
  EXPECT_EQ(raw["log"]["level"], "warn");
}

// Both values would make a compatible profile, so the tag list shows which one the parser kept,
// and that the two are not merged.
TEST(DocumentTest, RepeatedMemberTakesItsLastValue) {
  const std::string body =
      R"({"outbounds":[{"tag":"old","protocol":"vless"}],"outbounds":[{"tag":"new","protocol":"trojan"}]})";
  Result<Subscription> got = Parse(body);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->OutboundTags, std::vector<std::string>{"new"});
}

// Header names are sent partly in lower case to check that lookup ignores case. Userinfo holds a
// piece without "=" and an unknown key, which must not disturb the others. Both exclude-routes
// headers are present to show that the "-set" one wins, and its blank piece has to vanish.
TEST(DocumentTest, HeadersFillTheRecord) {
  ResponseHeaders headers{
      {"subscription-userinfo", "upload=10; download = 20;total=300;expire=1760000000;junk;x=1"},
      {"Profile-Title", "base64:0JzQvtGPINC/0L7QtNC/0LjRgdC60LA="},
      {"Profile-Update-Interval", " 12 "},
      {"exclude-routes", "1.1.1.1/32"},
      {"exclude-routes-set", " 10.0.0.0/8 , ,192.168.0.0/16"},
      {"per-app-proxy-mode-windows", "bypass"},
      {"per-app-proxy-list-windows", "chrome.exe,steam.exe"},
      {"date", "Mon, 01 Jan 2024 00:00:00 GMT"},
      {"date", "second"},
  };
  Result<Subscription> got = Parse(kProfile, headers);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Title, "Моя подписка");
  EXPECT_EQ(got->UserInfo, (UserInfo{10, 20, 300, Instant::FromUnix(1'760'000'000), false}));
  EXPECT_EQ(got->UpdateInterval, 12h);
  EXPECT_EQ(got->ExcludeRoutes, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  ASSERT_TRUE(got->ProcessBypassPolicy);
  EXPECT_TRUE(got->ProcessBypassPolicy->Replace);
  EXPECT_EQ(got->ProcessBypass, (std::vector<std::string>{"chrome.exe", "steam.exe"}));
  // "date" was sent twice and the first value is kept. The lookup key is "Date", so stored names
  // are brought to one spelling whatever the gateway sent.
  EXPECT_EQ(got->Headers.at("Date"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(got->Headers.at("Subscription-Userinfo").substr(0, 9), "upload=10");
}

TEST(DocumentTest, HeaderReaders) {
  // Text that is not base64, and below it a prefix with nothing behind it, both come back
  // unchanged, prefix included.
  EXPECT_EQ(parseProfileTitle("base64:%%%"), "base64:%%%");
  EXPECT_EQ(parseProfileTitle("base64:"), "base64:");
  EXPECT_EQ(parseProfileTitle("  plain  "), "plain");
  EXPECT_EQ(parseProfileTitle("   "), std::nullopt);

  EXPECT_TRUE(parseUserInfo("").IsUnlimited);
  EXPECT_TRUE(parseUserInfo("upload=1; expire=0").IsUnlimited);
  EXPECT_TRUE(parseUserInfo("expire=-5;expire=1760000000").IsUnlimited);  // never cleared
  // A header that is present but has no expire piece differs from a missing header: it is not
  // unlimited, and its expiry is unset.
  UserInfo no_expire = parseUserInfo("upload=1");
  EXPECT_FALSE(no_expire.IsUnlimited);
  EXPECT_TRUE(no_expire.ExpireAt.IsZero());
  // Of two totals the last one counts. In the next line "1.5" is skipped as a whole, so the total
  // stays 0 and does not become 1.
  EXPECT_EQ(parseUserInfo("total=+5;total=7").TotalBytes, 7);
  EXPECT_EQ(parseUserInfo("total=1.5").TotalBytes, 0);

  // Zero, plain text, a negative number and a count that fits int64 but is above the 2562047-hour
  // limit all lead to the default and not to an error.
  for (std::string_view interval : {"0", "abc", "-3", "99999999999999"}) {
    Result<Subscription> got =
        Parse(kProfile, {{"Profile-Update-Interval", std::string(interval)}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->UpdateInterval, 6h) << interval;
  }
}

TEST(DocumentTest, SummaryForTheUI) {
  Result<Subscription> parsed = Parse(kProfile);
  ASSERT_TRUE(parsed);
  Subscription sub = *parsed;
  // kProfile was parsed without headers and is therefore unlimited; the flag is cleared so that
  // the dates set below decide the status.
  sub.UserInfo.IsUnlimited = false;

  // 36 hours are a day and a half, and the summary gives 1: only full days count.
  sub.UserInfo.ExpireAt = Instant::FromWall(kNow + 36h);
  SubscriptionInfo info = sub.ToInfo(kNow);
  EXPECT_EQ(info.Status, "active");
  EXPECT_EQ(info.DaysRemaining, 1);
  EXPECT_EQ(info.URL, "https://sub.example.com/sub/abcd***");
  // Only "proxy" is counted; the "direct" outbound of kProfile is technical.
  EXPECT_EQ(info.OutboundCount, 1);
  EXPECT_EQ(info.PrimaryOutbound, "proxy");
  EXPECT_EQ(info.UpdateIntervalHours, 6);
  EXPECT_EQ(info.ServerOutbounds, (std::vector<OutboundInfo>{{"proxy", "vless"}}));

  // Half an hour left gives 0 days but still "active", so DaysRemaining alone must not be read as
  // expired.
  sub.UserInfo.ExpireAt = Instant::FromWall(kNow + 30min);
  info = sub.ToInfo(kNow);
  EXPECT_EQ(info.Status, "active");
  EXPECT_EQ(info.DaysRemaining, 0);

  sub.UserInfo.ExpireAt = Instant::FromWall(kNow - 1s);
  EXPECT_EQ(sub.ToInfo(kNow).Status, "expired");

  // A record whose profile is null counts as expired even when it is unlimited. With no server tag
  // present, the primary outbound falls back to the first tag, here "direct", while the count is
  // 0.
  Subscription empty;
  empty.RawConfig = "null";
  empty.UserInfo.IsUnlimited = true;
  empty.OutboundTags = {"direct"};
  info = empty.ToInfo(kNow);
  EXPECT_EQ(info.Status, "expired");
  EXPECT_EQ(info.PrimaryOutbound, "direct");
  EXPECT_EQ(info.OutboundCount, 0);

  // sub still has the expiry set one second before kNow, which is why the expected time ends in 39
  // seconds and the status is "expired". The comparison also fixes the order of the first members.
  Result<std::string> json = EncodeSubscriptionInfo(sub.ToInfo(kNow));
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->starts_with(
      R"({"url":"https://sub.example.com/sub/abcd***","title":"NL","status":"expired","expireAt":"2025-06-15T15:06:39Z","daysRemaining":0,)"))
      << *json;
}

TEST(DocumentTest, ProcessPolicyFallsBackToStoredHeaders) {
  // No policy is set, only headers, as in a record that was stored without one; the policy must
  // then be worked out from the headers.
  Subscription sub;
  sub.Headers = {{"Per-App-Proxy-Mode-Windows", "off"}};
  std::optional<engine::ProcessBypassPolicy> policy = sub.WindowsProcessPolicy();
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->Off);
  // With neither a policy nor headers there is nothing to derive, and the result is empty instead
  // of a default policy.
  sub.Headers.clear();
  EXPECT_FALSE(sub.WindowsProcessPolicy());
  sub.ProcessBypassPolicy = engine::ProcessBypassPolicy{false, true, {"a.exe"}};
  EXPECT_EQ(sub.WindowsProcessPolicy(), sub.ProcessBypassPolicy);
}

// The headers are chosen to fill the optional parts, routes and bypass policy, so that their
// members appear in the encoded record.
TEST(RecordTest, RoundTripKeepsEveryFieldInOrder) {
  ResponseHeaders headers{
      {"Subscription-Userinfo", "upload=1;download=2;total=3;expire=1760000000"},
      {"per-app-proxy-mode-windows", "bypass"},
      {"per-app-proxy-list-windows-add", "game.exe"},
      {"exclude-routes", "10.0.0.0/8"}};
  Result<Subscription> parsed = Parse(kProfile, headers);
  ASSERT_TRUE(parsed);
  Result<std::string> doc = EncodeSubscription(*parsed);
  ASSERT_TRUE(doc) << doc.error().Text();

  nlohmann::ordered_json j = nlohmann::ordered_json::parse(*doc);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // Compares names and order together, so adding, renaming or moving a member of the stored record
  // fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"url", "title", "updateInterval", "userInfo", "excludeRoutes",
                                      "processBypass", "processBypassPolicy", "rawConfig",
                                      "outboundTags", "outbounds", "fetchedAt", "headers"}));
  // The profile is stored as a nested object, not as a quoted string.
  EXPECT_TRUE(j["rawConfig"].is_object());
  // Six hours in nanoseconds: 6 × 3600 × 1'000'000'000.
  EXPECT_EQ(j["updateInterval"], 21'600'000'000'000);
  EXPECT_EQ(j["userInfo"]["expireAt"], "2025-10-09T08:53:20Z");
  EXPECT_EQ(j["fetchedAt"], "2025-06-15T15:06:40Z");

  Result<Subscription> back = DecodeSubscription(*doc);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->URL, parsed->URL);
  EXPECT_EQ(back->UserInfo, parsed->UserInfo);
  EXPECT_EQ(back->UpdateInterval, parsed->UpdateInterval);
  EXPECT_EQ(back->ExcludeRoutes, parsed->ExcludeRoutes);
  EXPECT_EQ(back->ProcessBypass, parsed->ProcessBypass);
  EXPECT_EQ(back->ProcessBypassPolicy, parsed->ProcessBypassPolicy);
  // Equal text can be expected because kProfile has no spaces that a passage through JSON could
  // remove.
  EXPECT_EQ(back->RawConfig, parsed->RawConfig);
  EXPECT_EQ(back->Outbounds, parsed->Outbounds);
  EXPECT_EQ(back->FetchedAt, parsed->FetchedAt);
  EXPECT_EQ(back->Headers, parsed->Headers);
}

// Member names come in mixed capitals, one member is unknown and two are null; none of this may
// stop decoding. The year-1 time stands for "no expiry" and must decode to a zero instant.
TEST(RecordTest, DecodingIgnoresCaseAndUnknownMembersButNotWrongKinds) {
  Result<Subscription> s = DecodeSubscription(
      R"({"URL":"https://x/sub/y","Title":"T","unknown":[1],"USERINFO":{"TotalBytes":5,)"
      R"("expireAt":"0001-01-01T00:00:00Z"},"excludeRoutes":null,"rawConfig":null,)"
      R"("fetchedAt":"2025-01-02T03:04:05.5+01:00"})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->URL, "https://x/sub/y");
  EXPECT_EQ(s->Title, "T");
  EXPECT_EQ(s->UserInfo.TotalBytes, 5);
  EXPECT_TRUE(s->UserInfo.ExpireAt.IsZero());
  // A null profile is kept as the text "null", which the status check below reports as expired.
  EXPECT_EQ(s->RawConfig, "null");
  // The offset is applied and the fraction kept: 03:04:05.5 at +01:00 is 02:04:05.5 in UTC.
  EXPECT_EQ(s->FetchedAt.ToRFC3339(), "2025-01-02T02:04:05.5Z");
  EXPECT_EQ(s->ToInfo(kNow).Status, "expired");

  // In turn: a number for a text, a fraction for a whole number, a text for a flag, an unreadable
  // time, an object for a list, a list as the whole record, and JSON that is cut off. Each must
  // give the same kRecordInvalid error.
  for (std::string_view bad :
       {R"({"url":5})", R"({"updateInterval":1.5})", R"({"userInfo":{"isUnlimited":"yes"}})",
        R"({"fetchedAt":"soon"})", R"({"outbounds":{}})", "[1]", "{"}) {
    Result<Subscription> r = DecodeSubscription(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kRecordInvalid)) << bad;
  }
}

}  // namespace
}  // namespace vantora::profile::subscription
