#include "client/runtime/logmask/sanitize.h"

#include <array>
#include <functional>
#include <optional>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/logmask/patterns.h"
#include "client/runtime/logmask/service_link.h"

namespace vantora::logmask {
namespace {

// The whole match and the capture groups of one match; a group that took no part is empty.
struct Match {
  std::array<re2::StringPiece, 5> groups;
  std::string_view Group(size_t i) const {
    return i < groups.size() ? std::string_view(groups[i].data(), groups[i].size())
                             : std::string_view();
  }
};

using Rule = std::function<std::string(const Match&)>;

// Replaces every non-overlapping match, left to right; the text around each match is the
// context of `^`, `$` and `\b`, as for a search of the whole text.
std::string ReplaceAll(std::string_view text, const RE2& re, const Rule& rule) {
  const int groups = std::min<int>(re.NumberOfCapturingGroups() + 1, 5);
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  Match m;
  const re2::StringPiece piece(text.data(), text.size());
  while (pos <= text.size() &&
         re.Match(piece, pos, text.size(), RE2::UNANCHORED, m.groups.data(), groups)) {
    const size_t begin = static_cast<size_t>(m.groups[0].data() - text.data());
    const size_t end = begin + m.groups[0].size();
    out.append(text.substr(copied, begin - copied));
    out += rule(m);
    copied = end;
    // An empty match must not stop the scan.
    pos = end > begin ? end : end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// A replacement text where "$n" and "${n}" insert capture group n.
Rule Template(std::string_view replacement) {
  return [replacement](const Match& m) {
    std::string out;
    for (size_t i = 0; i < replacement.size(); ++i) {
      if (replacement[i] != '$' || i + 1 == replacement.size()) {
        out += replacement[i];
        continue;
      }
      const bool braced = replacement[i + 1] == '{';
      size_t j = i + (braced ? 2 : 1);
      size_t group = 0;
      const size_t digits = j;
      while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9') {
        group = group * 10 + static_cast<size_t>(replacement[j] - '0');
        ++j;
      }
      if (j == digits || (braced && (j == replacement.size() || replacement[j] != '}'))) {
        out += replacement[i];
        continue;
      }
      out.append(m.Group(group));
      i = braced ? j : j - 1;
    }
    return out;
  };
}

Rule Fixed(std::string_view replacement) {
  return [replacement](const Match&) { return std::string(replacement); };
}

bool IsZoneChar(char c) {
  return strings::IsAsciiHexDigit(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') ||
         c == '_' || c == '-' || c == '.';
}

// Whether an address text (its zone cut off) is one that says nothing about the user; nothing
// when it does not parse.
std::optional<bool> IsLocalAddressText(std::string_view text) {
  Result<netaddr::Address> parsed = netaddr::Address::Parse(text.substr(0, text.find('%')));
  if (!parsed) return std::nullopt;
  return parsed->IsLoopback() || parsed->IsPrivate() || parsed->IsLinkLocal() ||
         parsed->IsUnspecified();
}

// A span of the text that a scan replaces, and what stands there instead.
struct Replacement {
  size_t begin = 0;
  size_t end = 0;
  std::string text;
};
// Given the text, where the text still to be copied starts, and a match's groups.
using Decide = std::function<Replacement(std::string_view, size_t, const re2::StringPiece*)>;

// Finds each match of `re` left to right (with up to two of its groups) and lets `decide` say
// which span around it goes and what replaces it; the scan resumes after that span. Empty
// matches are passed over.
std::string ScanReplace(std::string_view text, const RE2& re, int groups, const Decide& decide) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  std::array<re2::StringPiece, 2> m;
  const re2::StringPiece piece(text.data(), text.size());
  while (pos < text.size() &&
         re.Match(piece, pos, text.size(), RE2::UNANCHORED, m.data(), groups)) {
    if (m[0].empty()) {
      pos = static_cast<size_t>(m[0].data() - text.data()) + 1;
      continue;
    }
    Replacement r = decide(text, copied, m.data());
    out.append(text.substr(copied, r.begin - copied));
    out += r.text;
    copied = pos = r.end;
  }
  out.append(text.substr(copied));
  return out;
}

// The address pass. The address pattern's IPv6 shapes stop at a double colon and carry no word
// boundary, so on their own they would leave the groups after "::" (or the hex letters before a
// match) of a public address in the text. An IPv6 match is therefore widened to the whole token
// of hex digits, colons, an embedded dotted quad and a zone around it, and the token is judged
// and replaced as one: a public address is masked whole, never in part.
Replacement MaskAddress(std::string_view text, size_t copied, const re2::StringPiece* m) {
  size_t begin = static_cast<size_t>(m[0].data() - text.data());
  size_t end = begin + m[0].size();
  const std::string_view match = text.substr(begin, end - begin);
  if (match.find(':') == std::string_view::npos) {
    return {begin, end, IsLocalAddressText(match) == false ? "[MASKED-IP]" : std::string(match)};
  }
  while (begin > copied && (strings::IsAsciiHexDigit(text[begin - 1]) || text[begin - 1] == ':')) {
    --begin;
  }
  while (end < text.size() &&
         (strings::IsAsciiHexDigit(text[end]) || text[end] == ':' || text[end] == '.')) {
    ++end;
  }
  if (end < text.size() && text[end] == '%') {
    ++end;
    while (end < text.size() && IsZoneChar(text[end])) ++end;
  }
  // Sentence dots and a lone separator colon at either end belong to the text around.
  while (end > begin && text[end - 1] == '.') --end;
  if (end - begin > 2 && text[begin] == ':' && text[begin + 1] != ':') ++begin;
  if (end - begin > 2 && text[end - 1] == ':' && text[end - 2] != ':') --end;
  const std::string_view token = text.substr(begin, end - begin);
  std::optional<bool> local = IsLocalAddressText(token);
  if (!local) local = IsLocalAddressText(match);  // a token that is no address as a whole
  return {begin, end, local == false ? "[MASKED-IP]" : std::string(token)};
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A long base64 run that decodes to a subscription (links or a client configuration) is
// masked; digests and other blobs stay.
std::string MaskSubscriptionBlob(const Match& m) {
  const Patterns& p = GetPatterns();
  const std::string whole(m.Group(0));
  re2::StringPiece again[2];
  if (!p.base64CandRegex.Match(whole, 0, whole.size(), RE2::UNANCHORED, again, 2)) return whole;
  const std::string candidate(again[1].data(), again[1].size());
  if (candidate.size() == 64 && RE2::FullMatch(candidate, p.hexSha256Regex)) return whole;
  std::string standard = candidate;
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (standard.size() % 4 == 2) standard += "==";
  if (standard.size() % 4 == 3) standard += "=";
  Result<crypto::Bytes> decoded = crypto::Base64Decode(standard, crypto::kStdBase64);
  if (!decoded) return whole;
  std::string lower(decoded->begin(), decoded->end());
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kSigns[] = {
      "http://",          "https://",      "sub-gate",     "/sub/",  "/subscription", "/subscribe",
      "/sub-secret-link", "vless://",      "hysteria2://", "hy2://", "trojan://",     "ss://",
      "vmess://",         "\"outbounds\"", "\"servers\""};
  for (std::string_view sign : kSigns) {
    if (Contains(lower, sign)) {
      std::string out = whole;
      out.replace(out.find(candidate), candidate.size(), "[MASKED-SUBSCRIPTION-BASE64]");
      return out;
    }
  }
  return whole;
}

// "key=value" forms: the key stays, directly followed by `marker`, whatever separator stood
// there; a value that an earlier pass already masked stays as it is.
Rule MaskKeyValue(const RE2& re, std::string_view marker) {
  return [&re, marker](const Match& m) {
    const std::string whole(m.Group(0));
    re2::StringPiece g[4];
    if (!re.Match(whole, 0, whole.size(), RE2::UNANCHORED, g, 4)) return whole;
    const std::string_view value(g[3].data(), g[3].size());
    if (value.size() >= 7 && value.starts_with("[MASKED")) return whole;
    return std::string(g[1].data(), g[1].size()) + std::string(g[2].data(), g[2].size()) +
           std::string(marker);
  };
}

std::string MaskWgKeys(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t at = FindWgKey(text, 0); at != std::string_view::npos;
       at = FindWgKey(text, at + kWgKeyLength)) {
    out.append(text.substr(copied, at - copied));
    out += "[MASKED-KEY]";
    copied = at + kWgKeyLength;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string sanitizeVuruLogText(std::string_view text) {
  if (text.empty()) return {};
  const Patterns& p = GetPatterns();
  struct Pass {
    const RE2& re;
    Rule rule;
  };
  const Pass blobs[] = {
      {p.base64PrefixedRegex, Fixed("base64:[MASKED-SUBSCRIPTION-BASE64]")},
      {p.base64CandRegex, MaskSubscriptionBlob},
  };
  const Pass passes[] = {
      {p.relServicePathRegex, Template("${1}${2}s${3}[MASKED-TOKEN]")},
      {p.subUrlRegex, Fixed("[MASKED-SUBSCRIPTION-URL]")},
      {p.vantoraUrlRegex, Fixed("[MASKED-SUBSCRIPTION-URL]")},
      {p.relSubGateRegex, Template("${1}${2}/[MASKED-TOKEN]")},
      {p.relSubPathRegex, Template("${1}sub/[MASKED-TOKEN]")},
      {p.rawConfigRegex, Fixed("\"rawConfig\": \"[MASKED-CONFIG]\"")},
      {p.protoUriRegex, Template("${1}://[MASKED-AUTH]@${3}")},
      {p.urlUserInfoRegex, Template("${1}${2}[MASKED-AUTH]@")},
      {p.vmessRegex, Fixed("vmess://[MASKED-VMESS-PAYLOAD]")},
      {p.legacySsRegex, Fixed("ss://[MASKED-SS-PAYLOAD]")},
      {p.protoParamRegex, Template("${1}[MASKED-PARAM]")},
      {p.telegramTokenRegex, Template("${1}[MASKED-BOT-TOKEN]${2}")},
      {p.hwidHeaderRegex, Fixed("x-hwid: [MASKED-HWID]")},
      {p.accessDestRegex, Template("$1 $2:[MASKED-DEST]:$4")},
      {p.accessClientRegex, Template("from $1:[MASKED-CLIENT]:$3")},
      {p.accessClientIPRegex, Template("[MASKED-CLIENT]:$2 $3")},
      {p.kvSecretRegex, MaskKeyValue(p.kvSecretRegex, "=[MASKED]")},
      {p.uuidRegex, Fixed("[MASKED-UUID]")},
      {p.authHeaderRegex, Template("${1}: ${2} [MASKED-AUTH]")},
      {p.bearerTokenRegex, Fixed("Bearer [MASKED-TOKEN]")},
      {p.jsonSecretStringRegex, Template("\"$1\": \"[MASKED]\"")},
      {p.jsonSecretArrayRegex, Template("\"$1\": [\"[MASKED]\"]")},
  };
  std::string current = ScanReplace(text, p.ipRegex, 1, MaskAddress);
  for (const Pass& pass : blobs) current = ReplaceAll(current, pass.re, pass.rule);
  if (std::optional<std::string> masked = MaskServiceLinks(current)) current = std::move(*masked);
  for (const Pass& pass : passes) current = ReplaceAll(current, pass.re, pass.rule);
  current = MaskWgKeys(current);
  return ReplaceAll(current, p.labeledHexRegex, MaskKeyValue(p.labeledHexRegex, "=[MASKED-TOKEN]"));
}

}  // namespace vantora::logmask
