/*
 * Turns a gateway answer into a Subscription, or into a status-200 error that says whether the
 * subscription ended or the answer was unusable. parseAndValidateSubscription drives it: traffic,
 * expiry and title headers are read first because the expiry check needs them, then the body is
 * parsed, one profile is chosen, its outbounds are filtered and the remaining headers fill the
 * record. isExplicitServerExpiredSignal is asked only once no usable profile was found, so it
 * picks between two errors and does not turn down a working profile. The functions share constant
 * tables only, and the current time comes in as an argument.
 */
#include "client/runtime/profile/subscription/document.h"

#include <array>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "client/runtime/engine/xraytun/process_bypass.h"
#include "client/runtime/engine/xraytun/sanitize.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/strings/split.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/profile/subscription/errors.h"
#include "client/runtime/profile/subscription/lenient_json.h"

namespace vantora::profile::subscription {
namespace {

using nlohmann::ordered_json;

// Entries must be lower case, since InSet compares exactly and the callers lower-case only the
// other side. Aliases such as "hy2" and "ss" need entries of their own. Keep the array size equal
// to the number of entries: a larger size adds empty strings at the end, and an outbound without a
// protocol would then match.
constexpr std::array<std::string_view, 11> kSupportedProxyProtocols = {
    "hysteria", "hysteria2", "hy2",       "vless", "vmess", "shadowsocks",
    "ss",       "trojan",    "wireguard", "socks", "http"};
// These are kept in a profile because its routing may refer to them, but they do not make a
// profile compatible: only a server protocol does.
constexpr std::array<std::string_view, 4> kTechnicalOutboundProtocols = {"freedom", "blackhole",
                                                                         "dns", "loopback"};
constexpr std::array<std::string_view, 3> kXrayEngineNames = {"xray", "v2ray", "xray-core"};
// Searched as substrings of lower-cased text, so each entry must be lower case itself.
constexpr std::array<std::string_view, 4> kExpiredWords = {"истекла", "expired", "закончилась",
                                                           "закончился"};
constexpr std::string_view kDefaultTitle = "Vantora";

template <size_t N>
bool InSet(const std::array<std::string_view, N>& set, std::string_view value) {
  for (std::string_view item : set) {
    if (item == value) return true;
  }
  return false;
}

// Brings gateway text to the form the tables use: " XRAY " becomes "xray".
std::string Normalised(std::string_view text) {
  return strings::LowerUnicode(strings::TrimUnicodeSpace(text));
}

// A member's text, or "" when it is missing or not a text.
std::string MemberText(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool ContainsExpiredWord(std::string_view text) {
  const std::string lower = strings::LowerUnicode(text);
  for (std::string_view word : kExpiredWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Reads the whole text as a decimal number or gives nothing. from_chars takes a minus sign but no
// plus, so one leading plus is removed first: "+5" gives 5, "++5" nothing.
std::optional<int64_t> ParseInt64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "1.5" stops at the dot and gives nothing instead of 1.
  // Values beyond int64 are refused through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The sentinel travels inside the error so that callers can test the kind with Is() and need not
// compare code strings.
Error Failure(std::string_view code, std::string_view message, const Error& sentinel) {
  return SubscriptionError{200, std::string(code), std::string(message), sentinel}.ToError();
}

Error InvalidResponse(std::string_view message) {
  return Failure("invalid_response", message, ErrInvalidResponse);
}

Error Expired(std::string_view message) {
  return Failure("expired", message, ErrSubscriptionExpired);
}

// Hours from the header, or the default when the text is no number or is out of range; the caller
// does not learn that a bad value was replaced.
Duration ParseUpdateInterval(std::string_view header) {
  std::optional<int64_t> hours = ParseInt64(strings::TrimUnicodeSpace(header));
  // The divisor is the nanoseconds in one hour, which makes the limit 2562047 hours. A larger
  // count would overflow a 64-bit nanosecond duration.
  constexpr int64_t kMaxHours = std::numeric_limits<int64_t>::max() / 3'600'000'000'000;
  if (!hours || *hours < 1 || *hours > kMaxHours) return defaultUpdateInterval;
  return std::chrono::hours(*hours);
}

std::vector<std::string> ParseExcludeRoutes(const ResponseHeaders& headers) {
  std::string value = headers.Get("exclude-routes-set");
  // The fallback is used only when the first header is empty; the two lists are not merged.
  if (value.empty()) value = headers.Get("exclude-routes");
  std::vector<std::string> routes;
  if (value.empty()) return routes;
  for (std::string_view piece : strings::Split(value, ',')) {
    piece = strings::TrimUnicodeSpace(piece);
    if (!piece.empty()) routes.emplace_back(piece);
  }
  return routes;
}

}  // namespace

bool isSupportedServerProtocol(std::string_view protocol) {
  return InSet(kSupportedProxyProtocols, Normalised(protocol));
}

bool isSupportedOutboundProtocol(std::string_view protocol) {
  const std::string p = Normalised(protocol);
  return InSet(kSupportedProxyProtocols, p) || InSet(kTechnicalOutboundProtocols, p);
}

// Reads "key=value" pieces separated by semicolons. A piece without "=", with an unknown key or
// with a value that is no whole number is skipped and the rest still count. A repeated key takes
// its last readable value.
UserInfo parseUserInfo(std::string_view header) {
  UserInfo info;
  if (strings::TrimUnicodeSpace(header).empty()) {
    info.IsUnlimited = true;
    return info;
  }
  for (std::string_view piece : strings::Split(header, ';')) {
    piece = strings::TrimUnicodeSpace(piece);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = Normalised(piece.substr(0, eq));
    std::optional<int64_t> value = ParseInt64(strings::TrimUnicodeSpace(piece.substr(eq + 1)));
    if (!value) continue;
    if (key == "upload") {
      info.UploadBytes = *value;
    } else if (key == "download") {
      info.DownloadBytes = *value;
    } else if (key == "total") {
      info.TotalBytes = *value;
    } else if (key == "expire") {
      // Zero or a negative expiry means no end. The flag is not cleared by a later piece, so
      // "expire=-5;expire=1760000000" stays unlimited although ExpireAt is set. Without any expire
      // piece the result is neither unlimited nor dated.
      if (*value <= 0) {
        info.IsUnlimited = true;
      } else {
        // Instants past year 9999 have no RFC 3339 form; such an expiry is "never" in practice.
        info.ExpireAt = Instant::FromUnix(std::min(*value, Instant::kMaxUnixSeconds));
      }
    }
  }
  return info;
}

std::optional<std::string> parseProfileTitle(std::string_view header) {
  const std::string_view value = strings::TrimUnicodeSpace(header);
  if (value.empty()) return std::nullopt;
  constexpr std::string_view kPrefix = "base64:";
  if (value.starts_with(kPrefix)) {
    Result<crypto::Bytes> decoded = crypto::Base64Decode(value.substr(kPrefix.size()));
    // When decoding fails or gives no bytes, control falls through to the plain return, and the
    // title keeps its "base64:" prefix.
    if (decoded && !decoded->empty()) {
      // Decoded bytes that are all spaces give an empty string here, not nullopt;
      // parseAndValidateSubscription turns that into "no title".
      return std::string(strings::TrimUnicodeSpace(crypto::AsString(*decoded)));
    }
  }
  return std::string(value);
}

// Two conditions must hold: no engine field names another engine, and at least one outbound is a
// server the client can run.
bool isCompatibleXrayProfile(const ordered_json& profile) {
  if (!profile.is_object()) return false;
  for (std::string_view key : {"type", "engine", "clientType", "core"}) {
    auto it = profile.find(key);
    if (it == profile.end() || !it->is_string()) continue;
    const std::string value = it->get<std::string>();
    if (strings::TrimUnicodeSpace(value).empty()) continue;
    // One foreign name is enough to refuse: "core":"sing-box" fails even beside "type":"xray" and
    // a vless outbound. Missing, blank and non-text fields are passed over, so a profile that
    // names no engine is accepted.
    if (!InSet(kXrayEngineNames, Normalised(value))) return false;
  }
  auto outbounds = profile.find("outbounds");
  if (outbounds == profile.end() || !outbounds->is_array() || outbounds->empty()) return false;
  for (const ordered_json& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    auto tag = outbound.find("tag");
    if (tag == outbound.end() || !tag->is_string()) continue;
    // The tag has to pass as well as the protocol: a vless outbound tagged "dns-out" does not
    // count as a server.
    if (!engine::IsServerOutboundTag(tag->get<std::string>())) continue;
    if (isSupportedServerProtocol(MemberText(outbound, "protocol"))) return true;
  }
  return false;
}

// The order matters at the top only: X-Vantora-Status is read first because its "active" must
// override all other signals. The checks after it can only add a "yes", and the first one that
// matches ends the search.
bool isExplicitServerExpiredSignal(const ResponseHeaders& headers, const ordered_json* profile,
                                   const UserInfo& user,
                                   const std::optional<std::string>& header_title, WallTime now) {
  const std::string status = Normalised(headers.Get("X-Vantora-Status"));
  if (status == "active") return false;
  if (status == "expired" || status == "revoked") return true;

  // A zero ExpireAt means that no date was given. An expiry equal to now already counts as
  // expired, because the test is "not later than now".
  if (!user.IsUnlimited && !user.ExpireAt.IsZero() && !(user.ExpireAt > Instant::FromWall(now))) {
    return true;
  }
  // The header is lower-cased before it is compared, so kRoutingOffDeepLink has to stay lower
  // case.
  const std::string routing = Normalised(headers.Get("routing"));
  if (routing == "off" || routing == kRoutingOffDeepLink) return true;
  if (headers.Get("tun-enable") == "0") return true;
  if (headers.Get("routing-enable") == "0") return true;
  // A renewal address in one of these headers is taken as a sign that the subscription ended; the
  // match ignores case and position.
  for (std::string_view name : {"Profile-Web-Page-Url", "sub-info-button-link", "sub-info-url"}) {
    if (strings::LowerUnicode(headers.Get(name)).find("/renew") != std::string::npos) return true;
  }
  if (header_title && ContainsExpiredWord(*header_title)) return true;
  if (profile != nullptr && profile->is_object()) {
    auto remarks = profile->find("remarks");
    if (remarks != profile->end()) {
      // remarks may be one text or a list of texts; in a list a single matching item is enough,
      // and items of other kinds are ignored.
      if (remarks->is_string() && ContainsExpiredWord(remarks->get<std::string>())) return true;
      if (remarks->is_array()) {
        for (const ordered_json& item : *remarks) {
          if (item.is_string() && ContainsExpiredWord(item.get<std::string>())) return true;
        }
      }
    }
  }
  const std::string sub_status = Normalised(headers.Get("X-Subscription-Status"));
  return sub_status == "expired" || sub_status == "revoked";
}

Result<Subscription> parseAndValidateSubscription(std::string_view link,
                                                  const ResponseHeaders& headers,
                                                  std::string_view body, WallTime now) {
  if (body.empty()) return InvalidResponse("empty response body from gateway");
  const UserInfo user = parseUserInfo(headers.Get("Subscription-Userinfo"));
  std::optional<std::string> header_title = parseProfileTitle(headers.Get("Profile-Title"));
  // An empty title must not stay set, or it would be chosen below in place of the profile's
  // remarks.
  if (header_title && header_title->empty()) header_title.reset();

  std::optional<ordered_json> document = ParseLenient(body);
  // null passes this check and is handled below as an empty list. Other scalars, such as 42, are
  // refused here.
  if (!document || !(document->is_array() || document->is_object() || document->is_null())) {
    return InvalidResponse("response is neither JSON object nor array");
  }

  ordered_json profile;
  std::string raw;
  if (document->is_object()) {
    if (!isCompatibleXrayProfile(*document)) {
      if (isExplicitServerExpiredSignal(headers, &*document, user, header_title, now)) {
        return Expired("profile has expired or is incompatible");
      }
      return InvalidResponse("unsupported profile type or no compatible outbounds");
    }
    // raw is copied from the body, not encoded from the parsed value, so spacing and number forms
    // stay as they were sent. document must not be read after this move.
    profile = std::move(*document);
    raw = std::string(body);
  } else {
    if (document->is_null() || document->empty()) {
      if (isExplicitServerExpiredSignal(headers, nullptr, user, header_title, now)) {
        return Expired("subscription has expired or contains no profiles");
      }
      return InvalidResponse("subscription contains empty profile array");
    }
    // Gives the source text of each element, so that the chosen profile also keeps its original
    // bytes. Index i in spans belongs to element i of the document.
    const std::vector<std::string_view> spans = ArrayElementSpans(body);
    std::optional<size_t> selected;
    for (size_t i = 0; i < document->size(); ++i) {
      const ordered_json& element = (*document)[i];
      if (!element.is_object() || !isCompatibleXrayProfile(element)) continue;
      const std::string hint = strings::LowerUnicode(MemberText(element, "remarks") + " " +
                                                     MemberText(element, "serverDescription"));
      // A compatible profile that mentions Windows or a PC in its remarks or description wins at
      // once. Otherwise the first compatible one, remembered below, is used: for A, B "For PC
      // users", C the choice is B, and without B it is A.
      if (hint.find("windows") != std::string::npos || hint.find("pc") != std::string::npos) {
        selected = i;
        break;
      }
      if (!selected) selected = i;
    }
    // The size check guards spans[*selected] below in case the two readings of the body disagree
    // on the number of elements.
    if (!selected || *selected >= spans.size()) {
      if (isExplicitServerExpiredSignal(headers, nullptr, user, header_title, now)) {
        return Expired("subscription has expired or contains no compatible profiles");
      }
      return InvalidResponse("subscription contains no compatible profiles");
    }
    profile = std::move((*document)[*selected]);
    raw = std::string(spans[*selected]);
  }

  // A profile that got this far is returned even when its expiry has passed; user is stored as it
  // is for later status checks.
  Subscription sub;
  sub.URL = std::string(link);
  sub.UserInfo = user;
  if (header_title) {
    sub.Title = *header_title;
  } else if (std::string remarks = MemberText(profile, "remarks");
             !strings::TrimUnicodeSpace(remarks).empty()) {
    sub.Title = std::string(strings::TrimUnicodeSpace(remarks));
  } else {
    sub.Title = std::string(kDefaultTitle);
  }

  // Collects the outbounds that stay. It cannot end up empty, because the compatibility check has
  // already found an outbound with a server protocol.
  ordered_json kept = ordered_json::array();
  bool dropped = false;
  for (const ordered_json& outbound : profile["outbounds"]) {
    if (!outbound.is_object()) {
      dropped = true;
      continue;
    }
    const std::string protocol = MemberText(outbound, "protocol");
    if (!isSupportedOutboundProtocol(protocol)) {
      dropped = true;
      continue;
    }
    const std::string tag = MemberText(outbound, "tag");
    // An outbound without a tag stays in the profile but is not listed, as nothing could refer to
    // it by name. Listed protocols keep the gateway's spelling, for example "VLESS".
    if (!tag.empty()) {
      sub.OutboundTags.push_back(tag);
      sub.Outbounds.push_back(OutboundInfo{tag, protocol});
    }
    kept.push_back(outbound);
  }
  // The profile is encoded again only if something was removed; otherwise raw remains the
  // gateway's own text.
  if (dropped) {
    profile["outbounds"] = std::move(kept);
    raw = DumpCompact(profile);
  }
  sub.RawConfig = std::move(raw);

  sub.UpdateInterval = ParseUpdateInterval(headers.Get("Profile-Update-Interval"));
  sub.ExcludeRoutes = ParseExcludeRoutes(headers);

  sub.Headers = headers.FirstValues();
  // The policy parser reads its headers from a JSON object, so they are copied into one.
  nlohmann::json header_values = nlohmann::json::object();
  for (const auto& [name, value] : sub.Headers) header_values[name] = value;
  sub.ProcessBypassPolicy = engine::ParseWindowsProcessBypassPolicy(header_values);
  // With an Off policy ProcessBypass stays empty; the list is taken only from a policy in force.
  if (sub.ProcessBypassPolicy && !sub.ProcessBypassPolicy->Off) {
    sub.ProcessBypass = sub.ProcessBypassPolicy->List;
  }
  sub.FetchedAt = Instant::FromWall(now);
  return sub;
}

}  // namespace vantora::profile::subscription
