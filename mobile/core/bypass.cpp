// CustomBypassNormalizer: one rule per entry, or a refusal.
#include "mobile/core/bypass.h"

#include <charconv>
#include <regex>

#include "client/runtime/engine/xraytun/punycode.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/internal/strings/utf16.h"

namespace vantora::mobile {
namespace {

// Length as the entry's characters count it (UTF-16 units, as the screens count them).
size_t CharLength(std::string_view text) { return strings::Utf8ToUtf16(text).size(); }

std::string_view Trim(std::string_view text) { return strings::TrimUnicodeSpace(text); }

// An optionally signed decimal integer and nothing else.
std::optional<long long> ParseInteger(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping early ("8a") and overflowing both refuse the text, so callers never see a partial
  // number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Expects lower-case ASCII, so callers lower and convert the name first. The length is tested
// before the pattern, which keeps the regex to 63 characters at most.
bool ValidLabel(std::string_view label) {
  static const std::regex kLabel("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$");
  return !label.empty() && label.size() <= 63 &&
         std::regex_match(label.begin(), label.end(), kLabel);
}

std::string_view CutAt(std::string_view text, char c) {
  size_t at = text.find(c);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

}  // namespace

std::optional<std::string> CustomBypassNormalizer::parseIpv4(std::string_view text) {
  std::string out;
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part covers "1..2.3" and a dot at either end; a lone "0" is the only part that may
    // start with zero.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    auto value = ParseInteger(part);
    // `ParseInteger` tolerates spaces and signs, so the digit check is what refuses "+1" or " 1"
    // as a part.
    if (!value || part.find_first_not_of("0123456789") != std::string_view::npos || *value > 255) {
      return std::nullopt;
    }
    if (++parts > 4) return std::nullopt;
    if (!out.empty()) out.push_back('.');
    out += std::to_string(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return out;
}

std::optional<std::string> CustomBypassNormalizer::parseIpv6(std::string_view text) {
  auto address = netaddr::Address::Parse(text);
  if (!address || !address->Is6()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> CustomBypassNormalizer::matchCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view address = Trim(text.substr(0, slash));
  auto prefix = ParseInteger(text.substr(slash + 1));
  if (!prefix || *prefix < 0) return std::nullopt;
  if (auto v4 = parseIpv4(address); v4 && *prefix <= 32) {
    return *v4 + "/" + std::to_string(*prefix);
  }
  if (auto v6 = parseIpv6(address); v6 && *prefix <= 128) {
    return *v6 + "/" + std::to_string(*prefix);
  }
  return std::nullopt;
}

std::optional<std::string> CustomBypassNormalizer::matchIp(std::string_view text) {
  if (std::ranges::count(text, ':') == 1) {
    size_t colon = text.find(':');
    if (ParseInteger(text.substr(colon + 1))) text = text.substr(0, colon);
  }
  // Taking what is between the brackets also drops a port after them, as in "[2001:db8::1]:443".
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close != std::string_view::npos) text = text.substr(1, close - 1);
  }
  if (auto v4 = parseIpv4(text)) return *v4 + "/32";
  if (auto v6 = parseIpv6(text)) return *v6 + "/128";
  return std::nullopt;
}

std::optional<NormalizedBypassItem> CustomBypassNormalizer::normalizeEntry(std::string_view raw) {
  std::string_view text = Trim(raw);
  if (text.empty() || CharLength(text) > kMaxLength) return std::nullopt;
  // The explicit length of 7 is needed because the set contains a NUL, which would otherwise end
  // it after the tab.
  if (text.find_first_of(std::string_view("\n\r\t\0\"'\\", 7)) != std::string_view::npos) {
    return std::nullopt;
  }
  // These Xray prefixes select lists or patterns, not a single host. They must be refused before
  // the port is cut, or "geoip:1" would lose ":1" and pass as the host "geoip".
  for (std::string_view prefix : {"geosite:", "geoip:", "regexp:", "ext:"}) {
    if (strings::StartsWithIgnoreAsciiCase(text, prefix)) return std::nullopt;
  }
  if (size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    text = Trim(text.substr(scheme + 3));
  }
  if (size_t at = text.find('@'); at != std::string_view::npos) text = text.substr(at + 1);
  text = Trim(CutAt(CutAt(text, '#'), '?'));
  if (text.empty()) return std::nullopt;
  // Ranges are tried while the slash is still there; the next step treats whatever follows it as a
  // path.
  if (auto range = matchCidr(text)) return NormalizedBypassItem{*range, true};
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    // An IPv6 address with a prefix past 128 is a mistyped range, not a host: refused rather
    // than widened or narrowed to a single address.
    if (parseIpv6(Trim(text.substr(0, slash))) && ParseInteger(text.substr(slash + 1))) {
      return std::nullopt;
    }
    text = Trim(text.substr(0, slash));
    if (text.empty()) return std::nullopt;
  }
  if (auto host = matchIp(text)) return NormalizedBypassItem{*host, true};

  // Only a number after the last colon is a port, so the colon of "domain:example.com" survives
  // for the prefix check below.
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos &&
                                      ParseInteger(text.substr(colon + 1))) {
    text = text.substr(0, colon);
  }
  // Both prefixes end up as a "domain:" rule, which in Xray also covers subdomains, so "full:"
  // does not keep its exact match.
  if (strings::StartsWithIgnoreAsciiCase(text, "domain:")) {
    text.remove_prefix(7);
  } else if (strings::StartsWithIgnoreAsciiCase(text, "full:")) {
    text.remove_prefix(5);
  }
  if (text.starts_with("*.")) {
    text.remove_prefix(2);
  } else if (text.starts_with('*')) {
    text.remove_prefix(1);
  }
  while (text.starts_with('.')) text.remove_prefix(1);
  while (text.ends_with('.')) text.remove_suffix(1);
  std::string host(Trim(strings::LowerUnicode(text)));
  if (host.empty() || CharLength(host) > kMaxLength) return std::nullopt;
  std::string ascii = engine::punycodeToASCII(host);
  // Measured again because the ASCII form can be longer than the name as typed: "пример.рф" grows
  // to "xn--e1afmkfd.xn--p1ai".
  if (ascii.empty() || ascii.size() > kMaxLength) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t dot = ascii.find('.', start);
    std::string_view label = std::string_view(ascii).substr(
        start, dot == std::string::npos ? std::string_view::npos : dot - start);
    // One bad label refuses the whole name, and an empty one, as in "a..b", counts as bad.
    if (!ValidLabel(label)) return std::nullopt;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return NormalizedBypassItem{"domain:" + ascii, false};
}

bool CustomBypassNormalizer::isValid(std::string_view entry) {
  return normalizeEntry(entry).has_value();
}

NormalizedBypassResult CustomBypassNormalizer::normalize(const std::vector<std::string>& entries) {
  NormalizedBypassResult result;
  // The limit counts entries read, not rules kept, so refused and repeated entries use it up too.
  size_t count = std::min(entries.size(), kMaxEntries);
  for (size_t i = 0; i < count; ++i) {
    auto item = normalizeEntry(entries[i]);
    if (!item) continue;
    auto& list = item->isIp ? result.ipRules : result.domainRules;
    // Duplicates are compared after reduction, so "Example.com" and "*.example.com" leave one
    // rule. The linear search stays cheap because a list never exceeds 500 values.
    if (std::ranges::find(list, item->value) == list.end()) list.push_back(std::move(item->value));
  }
  return result;
}

}  // namespace vantora::mobile
