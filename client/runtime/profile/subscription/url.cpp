#include "client/runtime/profile/subscription/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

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

// Percent escapes a request line can carry: "%" and two hexadecimal digits everywhere, and in a
// host only escapes of non-ASCII bytes and "%25" (before an IPv6 zone). libcurl passes
// malformed escapes on as written and decodes any in a host, so they are checked here.
bool ValidEscapes(std::string_view text, bool host) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
    if (host && HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]) < 0x80 &&
        text.substr(i, 3) != "%25") {
      return false;
    }
    i += 2;
  }
  return true;
}

std::string PercentDecoded(std::string_view text) {  // escapes already checked
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One part of a parsed link as libcurl stores it; nothing when the link has none.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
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
  // The parts as written, for the checks libcurl does not make: the query is sent as written,
  // everything else must hold valid escapes.
  const size_t hash = raw.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : raw.substr(hash + 1);
  const std::string_view head = raw.substr(0, raw.find_first_of("?#"));
  const size_t scheme_end = head.find("://");
  if (scheme_end == std::string_view::npos) return Invalid("missing protocol scheme or host");
  const std::string_view rest = head.substr(scheme_end + 3);
  const size_t authority_end = rest.find('/');
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view written_path =
      authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  authority.remove_prefix(authority.rfind('@') + 1);  // npos + 1 is 0
  // libcurl would read "https:///x" as the host "x"; a link with an empty authority has none.
  if (authority.empty()) return Invalid("missing host");
  if (!ValidEscapes(authority, true)) return Invalid("invalid URL escape in host");
  if (!ValidEscapes(written_path, false) || !ValidEscapes(fragment, false)) {
    return Invalid("invalid URL escape");
  }

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return Invalid("out of memory");
  const CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, std::string(raw).c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return Invalid(curl_url_strerror(rc));

  ParsedURL u;
  u.scheme = UrlPart(url.get(), CURLUPART_SCHEME).value_or("");
  const std::optional<std::string> user = UrlPart(url.get(), CURLUPART_USER);
  const std::optional<std::string> password = UrlPart(url.get(), CURLUPART_PASSWORD);
  if (user || password) {
    u.has_user = true;
    u.user = user.value_or("");
    if (password) u.user += ":" + *password;
  }
  u.host = UrlPart(url.get(), CURLUPART_HOST).value_or("");
  if (std::optional<std::string> zone = UrlPart(url.get(), CURLUPART_ZONEID)) {
    u.host.insert(u.host.size() - 1, "%25" + *zone);  // before the closing bracket
  }
  if (std::optional<std::string> port = UrlPart(url.get(), CURLUPART_PORT)) u.host += ":" + *port;
  // libcurl reports a missing path as "/"; a link without one is written back without one.
  if (!written_path.empty()) u.raw_path = UrlPart(url.get(), CURLUPART_PATH).value_or("");
  u.path = PercentDecoded(u.raw_path);
  if (std::optional<std::string> query = UrlPart(url.get(), CURLUPART_QUERY)) {
    u.has_query = true;
    u.raw_query = std::move(*query);
  }
  u.has_fragment = hash != std::string_view::npos;
  return u;
}

std::optional<std::string> QueryParam(const ParsedURL& url, std::string_view name) {
  // A form query decodes "+" as a space before the escapes, so "%2B" stays a plus sign.
  auto decode = [](std::string_view text) -> std::optional<std::string> {
    if (!ValidEscapes(text, false)) return std::nullopt;
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return PercentDecoded(spaced);
  };
  std::string_view rest = url.raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::optional<std::string> key = decode(pair.substr(0, eq));
    const std::optional<std::string> value =
        decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value && *key == name) return value;
  }
  return std::nullopt;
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
