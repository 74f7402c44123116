// Parsing of subscription links and redirect targets into scheme, user information, host, path
// and query (libcurl's URL parser, with the checks an HTTP request target needs on top), and the
// query-component escaping used to find quoted links.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::profile::subscription {

inline constexpr std::string_view kInvalidLink = "invalid_link";

struct ParsedURL {
  std::string scheme;  // lower case
  bool has_user = false;
  std::string user;        // user information as written ("user:password"), without the "@"
  std::string host;        // host and port ("[::1]:8080"), the port as a plain number
  std::string raw_path;    // as written; empty when the link has none
  std::string path;        // percent escapes decoded
  bool has_query = false;  // a "?" was present, even with nothing after it
  std::string raw_query;
  bool has_fragment = false;  // a "#" was present, even with nothing after it

  // The host without port and brackets.
  std::string Hostname() const;
  // "<scheme>://<host>:<port>" with the host in lower case and the scheme's default port
  // written out when the URL names none: URLs with equal origins reach the same service.
  std::string Origin() const;
  // Scheme, host, path and query as written, without user information or fragment; bytes a
  // request line cannot carry are percent-escaped.
  std::string RequestURL() const;
};

// An absolute link ("scheme://authority/path?query#fragment") as libcurl's URL parser reads it,
// with the checks a request line needs on top. Fails (kInvalidLink) on control characters,
// invalid percent escapes in host, path or fragment, a missing scheme or authority (relative
// and opaque links included), a bad port, an unterminated IPv6 literal and characters a host
// cannot hold.
Result<ParsedURL> ParseURL(std::string_view raw);

// The first value of the query parameter `name`, decoded as a form query ("+" as a space,
// percent escapes); pairs with a malformed escape are skipped. Nothing when no pair names it.
std::optional<std::string> QueryParam(const ParsedURL& url, std::string_view name);

// Escaping for a query component: space as "+", every byte other than ASCII letters, digits,
// "-", "_", "." and "~" as "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// True for "localhost" and loopback IP literals (127.0.0.0/8, ::1, ::ffff:127.x.y.z); `host` is
// trimmed and lower-cased first.
bool IsLoopbackHost(std::string_view host);

}  // namespace vantora::profile::subscription
