#include "client/runtime/profile/subscription/url.h"

#include <cctype>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/strings/unicode.h"

namespace vantora::profile::subscription {
namespace {

Error Invalid(std::string_view why) {
  return Error::WithText(std::string(kInvalidLink), "invalid link: " + std::string(why));
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) { return std::isalnum(c) != 0; }

// Characters a host may hold unescaped: unreserved, sub-delimiters, ":" and the IPv6 brackets.
bool IsHostChar(unsigned char c) {
  if (c >= 0x80 || IsAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

enum class Part { kPath, kHost, kFragment };

// Decodes percent escapes; in a host, only escapes of non-ASCII bytes and "%25" are allowed.
Result<std::string> Unescape(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return Invalid("invalid URL escape");
      }
      const int value = HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]);
      if (part == Part::kHost && value < 0x80 && text.substr(i, 3) != "%25") {
        return Invalid("invalid URL escape in host");
      }
      out.push_back(static_cast<char>(value));
      i += 2;
      continue;
    }
    if (part == Part::kHost && !IsHostChar(c)) return Invalid("invalid character in host name");
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool ValidPort(std::string_view port) {
  // ":" followed by digits only, or nothing at all.
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Invalid("missing ']' in host");
    if (!ValidPort(host.substr(close + 1))) return Invalid("invalid port after host");
    std::string_view literal = host.substr(1, close - 1);
    // A zone ("%25eth0") may follow the address; escapes there follow host rules too.
    if (auto decoded = Unescape(literal, Part::kHost); !decoded) return decoded.error();
    return OkStatus();
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidPort(host.substr(colon))) return Invalid("invalid port after host");
  }
  if (auto decoded = Unescape(host, Part::kHost); !decoded) return decoded.error();
  return OkStatus();
}

bool ValidUser(std::string_view user) {
  for (unsigned char c : user) {
    if (IsAlnum(c) || c >= 0x80) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) ==
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Bytes that may not appear raw in a request target.
bool NeedsEscapeInTarget(unsigned char c) {
  return c >= 0x80 || c <= 0x20 || c == 0x7F ||
         std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

void AppendTargetEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (NeedsEscapeInTarget(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string ParsedURL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string ParsedURL::Origin() const {
  std::string_view h = host;
  std::string_view port;
  const size_t host_end = h.starts_with('[') ? h.find(']') : 0;
  if (size_t colon = h.rfind(':');
      colon != std::string_view::npos && host_end != std::string_view::npos && colon > host_end) {
    port = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + strings::LowerUnicode(h) + ":" + std::string(port);
}

std::string ParsedURL::RequestURL() const {
  std::string out = scheme;
  out += "://";
  out += host;
  AppendTargetEscaped(out, raw_path);
  if (has_query) {
    out += '?';
    AppendTargetEscaped(out, raw_query);
  }
  return out;
}

Result<ParsedURL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) return Invalid("invalid control character in URL");
  }
  ParsedURL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto fragment = Unescape(rest.substr(hash + 1), Part::kFragment); !fragment) {
      return fragment.error();
    }
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" and "." up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Invalid("missing protocol scheme");
      u.scheme = strings::LowerUnicode(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Invalid("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    u.has_authority = true;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!ValidUser(user)) return Invalid("invalid userinfo");
      u.has_user = true;
      u.user = std::string(user);
      authority = authority.substr(at + 1);
    }
    if (Status host = ParseHost(authority); !host) return host.error();
    u.host = std::string(authority);
  }

  Result<std::string> path = Unescape(rest, Part::kPath);
  if (!path) return path.error();
  u.raw_path = std::string(rest);
  u.path = std::move(*path);
  return u;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  const std::string name = strings::LowerUnicode(strings::TrimUnicodeSpace(host));
  if (name == "localhost") return true;
  Result<netaddr::Address> address = netaddr::Address::Parse(name);
  return address && address->IsLoopback();
}

}  // namespace vantora::profile::subscription
