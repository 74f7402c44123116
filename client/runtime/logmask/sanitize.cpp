#include "client/runtime/logmask/sanitize.h"

#include <array>
#include <functional>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/logmask/patterns.h"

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

// Loopback, private, link-local and unspecified addresses say nothing about the user; anything
// else that parses strictly as an address is masked.
std::string KeepLocalAddress(const Match& m) {
  const std::string_view whole = m.Group(0);
  const std::string_view address = whole.substr(0, whole.find('%'));
  Result<netaddr::Address> parsed = netaddr::Address::Parse(address);
  if (!parsed) return std::string(whole);
  if (parsed->IsLoopback() || parsed->IsPrivate() || parsed->IsLinkLocal() ||
      parsed->IsUnspecified()) {
    return std::string(whole);
  }
  return "[MASKED-IP]";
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
  const Pass passes[] = {
      {p.ipRegex, KeepLocalAddress},
      {p.base64PrefixedRegex, Fixed("base64:[MASKED-SUBSCRIPTION-BASE64]")},
      {p.base64CandRegex, MaskSubscriptionBlob},
      {p.subUrlRegex, Fixed("[MASKED-SUBSCRIPTION-URL]")},
      {p.vantoraUrlRegex, Fixed("[MASKED-SUBSCRIPTION-URL]")},
      {p.relSubGateRegex, Template("${1}${2}/[MASKED-TOKEN]")},
      {p.relSubPathRegex, Template("${1}sub/[MASKED-TOKEN]")},
      {p.rawConfigRegex, Fixed("\"rawConfig\": \"[MASKED-CONFIG]\"")},
      {p.protoUriRegex, Template("${1}://[MASKED-AUTH]@${3}")},
      {p.vmessRegex, Fixed("vmess://[MASKED-VMESS-PAYLOAD]")},
      {p.protoParamRegex, Template("${1}[MASKED-PARAM]")},
      {p.telegramTokenRegex, Fixed("[MASKED-BOT-TOKEN]")},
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
  std::string current(text);
  for (const Pass& pass : passes) current = ReplaceAll(current, pass.re, pass.rule);
  current = MaskWgKeys(current);
  return ReplaceAll(current, p.labeledHexRegex, MaskKeyValue(p.labeledHexRegex, "=[MASKED-TOKEN]"));
}

}  // namespace vantora::logmask
