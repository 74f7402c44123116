/*
 * Splits a URL text into scheme, user-info flag and host by cutting string views from the outside
 * in, checking the pieces on the way. ParseHealthURL takes off the fragment, scheme, query and
 * path before the authority reaches ParseHost, so a delimiter is looked for only where it still
 * has meaning. Unescape serves several pieces, with Mode choosing how strict it is; for user info,
 * path and fragment only its verdict counts and the decoded text is dropped. Hostname works later
 * on the stored host, whose escapes are already resolved.
 */
#include "client/runtime/profile/health_url.h"

#include <algorithm>
#include <cctype>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/profile/profile.h"

namespace vantora::profile {
namespace {

// Selects the rules in Unescape: kHost and kZone restrict characters and escapes, while kUserInfo
// and kOther only require well-formed escapes.
enum class Mode { kHost, kZone, kUserInfo, kOther };

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Needs a character that IsHex accepted, since the last line takes whatever is left for A to F:
// 'F' gives 5 + 10 = 15.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether an ASCII character must be escaped inside a host (or an IPv6 zone).
bool HostNeedsEscape(unsigned char c) {
  constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~";
  // Bytes from 0x80 up also come out true, so a caller that wants to let them through has to test
  // for them first.
  return !IsAlnum(c) && kAllowed.find(static_cast<char>(c)) == std::string_view::npos;
}

// Resolves percent escapes after checking them. In a host only non-ASCII bytes and "%25" may be
// escaped, and every unescaped ASCII character must be one a host can hold.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return ErrInvalid();
      const bool pct25 = s.substr(i, 3) == "%25";
      const unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // A first digit below 8 means an ASCII byte: "%41" is refused here and "%C3" passes.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && !pct25) return ErrInvalid();
      // A zone is looser for ASCII, so "%20" and "%41" pass, but "%2F" is refused, and so is an
      // escaped byte from 0x80 up.
      if (mode == Mode::kZone && !pct25 && v != ' ' && HostNeedsEscape(v)) {
        return ErrInvalid();
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && HostNeedsEscape(c)) {
      return ErrInvalid();
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// "" or ":" followed by decimal digits (possibly none).
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// '%' passes here because Unescape checks the escapes afterwards, and '@' because the caller
// splits at the last one.
bool ValidUserInfo(std::string_view s) {
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [&](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return IsAlnum(u) || u >= 0x80 || kAllowed.find(c) != std::string_view::npos;
  });
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return ErrInvalid();
    if (!ValidOptionalPort(host.substr(close + 1))) return ErrInvalid();
    // Only a "%25" before the closing bracket starts a zone. "[fe80::1%25eth0]:80" is decoded as
    // "[fe80::1", "%25eth0" and "]:80", the middle one under the zone rules, and joined to
    // "[fe80::1%eth0]:80".
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      Result<std::string> before = Unescape(host.substr(0, zone), Mode::kHost);
      if (!before) return before;
      Result<std::string> zone_text = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!zone_text) return zone_text;
      Result<std::string> after = Unescape(host.substr(close), Mode::kHost);
      if (!after) return after;
      return *before + *zone_text + *after;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return ErrInvalid();
  }
  return Unescape(host, Mode::kHost);
}

}  // namespace

std::string HealthURL::Hostname() const {
  std::string_view h = host;
  // In "[2001:db8::1]" the last colon is followed by "1]", which is no port, so the address stays
  // whole; in "[2001:db8::1]:80" only ":80" goes.
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

Result<HealthURL> ParseHealthURL(std::string_view raw) {
  HealthURL url;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return ErrInvalid();
  }
  std::string_view rest = raw;
  std::string_view fragment;
  // The fragment goes first so that a "?", "/" or "@" inside it cannot be taken for structure.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":". Anything else
  // before the first ":" means the text has no scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ErrInvalid();
      url.scheme = strings::AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.empty() && rest[0] != '/' && !url.scheme.empty()) {
    // An opaque part ("http:example.com") has no authority.
    return url;
  }
  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host_part = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      if (!ValidUserInfo(user)) return ErrInvalid();
      if (Result<std::string> u = Unescape(user, Mode::kUserInfo); !u) return u.error();
      url.has_user = true;
      host_part = authority.substr(at + 1);
    }
    Result<std::string> host = ParseHost(host_part);
    if (!host) return host.error();
    url.host = std::move(*host);
    rest = path;
  }
  if (Result<std::string> p = Unescape(rest, Mode::kOther); !p) return p.error();
  if (Result<std::string> f = Unescape(fragment, Mode::kOther); !f) return f.error();
  return url;
}

}  // namespace vantora::profile
