// Parsing of subscription links and redirect targets into scheme, user information, host, path
// and query, with the checks an HTTP request target needs (no control characters, valid percent
// escapes, a valid host and port), and the query-component escaping used to find quoted links.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::profile::subscription {

inline constexpr std::string_view kInvalidLink = "invalid_link";

struct ParsedURL {
  std::string scheme;  // lower case; empty when the text has none
  bool has_user = false;
  std::string user;            // user information as written, without the "@"
  bool has_authority = false;  // "//" followed the scheme
  std::string host;            // host and port as written ("[::1]:8080"); empty when none
  std::string raw_path;        // as written
  std::string path;            // percent escapes decoded
  bool has_query = false;      // a "?" was present, even with nothing after it
  std::string raw_query;
  bool has_fragment = false;
  std::string opaque;  // what follows "scheme:" when it does not begin with "/"

  // The host without port and brackets.
  std::string Hostname() const;
  // "<scheme>://<host>:<port>" with the host in lower case and the scheme's default port
  // written out when the URL names none: URLs with equal origins reach the same service.
  std::string Origin() const;
  // Scheme, host, path and query as written, without user information or fragment; bytes a
  // request line cannot carry are percent-escaped.
  std::string RequestURL() const;
};

// Fails (kInvalidLink) on control characters, invalid percent escapes in host, path or fragment,
// a bad port, an unterminated IPv6 literal, characters a host cannot hold, a scheme starting
// with something else than a letter, and a colon in the first segment of a relative path.
Result<ParsedURL> ParseURL(std::string_view raw);

// Escaping for a query component: space as "+", every byte other than ASCII letters, digits,
// "-", "_", "." and "~" as "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// True for "localhost" and loopback IP literals (127.0.0.0/8, ::1, ::ffff:127.x.y.z); `host` is
// trimmed and lower-cased first.
bool IsLoopbackHost(std::string_view host);

}  // namespace vantora::profile::subscription
