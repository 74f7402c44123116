#include "client/runtime/profile/subscription/mask.h"

#include <array>

#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/internal/strings/split.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/profile/subscription/url.h"

namespace vantora::profile::subscription {
namespace {

constexpr std::array<std::string_view, 19> kPublicSegments = {"v1",
                                                              "v2",
                                                              "api",
                                                              "ios",
                                                              "raw",
                                                              "sub",
                                                              "gate",
                                                              "linux",
                                                              "macos",
                                                              "client",
                                                              "android",
                                                              "gateway",
                                                              "profile",
                                                              "windows",
                                                              "download",
                                                              "profiles",
                                                              "sub-gate",
                                                              "subscription",
                                                              "sub-secret-link"};

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Drops everything up to and including the last "@".
std::string_view WithoutUser(std::string_view authority) {
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

}  // namespace

std::string URLOperationError::Text() const {
  return Op + " " + strings::Quote(URL) + ": " + Err.Text();
}

std::string maskToken(std::string_view token) {
  token = strings::TrimUnicodeSpace(token);
  if (token.empty()) return "";
  if (token.size() > 4) return std::string(token.substr(0, 4)) + "***";
  return "***";
}

bool isPublicPathSegment(std::string_view segment) {
  const std::string lower = strings::LowerUnicode(segment);
  for (std::string_view word : kPublicSegments) {
    if (lower == word) return true;
  }
  return false;
}

std::string maskPath(std::string_view path) {
  if (path.empty() || path == "/") return std::string(path);
  std::string out;
  bool first = true;
  for (std::string_view segment : strings::Split(path, '/')) {
    if (!first) out += '/';
    first = false;
    if (segment.empty() || isPublicPathSegment(segment)) {
      out += segment;
    } else {
      out += maskToken(segment);
    }
  }
  return out;
}

std::string maskMalformedURL(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    const size_t end = text.find_first_of("/?#");
    const std::string_view authority = text.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? "" : text.substr(end);
    const std::string stripped = std::string(WithoutUser(authority)) + std::string(rest);
    if (stripped.find('/') == std::string::npos) return maskToken(stripped);
    return maskPath(stripped);
  }
  const std::string_view scheme = text.substr(0, sep);
  const std::string_view rest = text.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = WithoutUser(rest.substr(0, end));
  std::string out(scheme);
  out += "://";
  out += authority;
  if (end == std::string_view::npos) return out;
  std::string_view tail = rest.substr(end);
  bool query = false;
  if (size_t q = tail.find('?'); q != std::string_view::npos) {
    query = true;
    tail = tail.substr(0, q);
  }
  out += maskPath(tail);
  if (query) out += "?***";
  return out;
}

std::string MaskSubscriptionURL(std::string_view link) {
  link = strings::TrimUnicodeSpace(link);
  if (link.empty()) return "";
  Result<ParsedURL> parsed = ParseURL(link);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return maskMalformedURL(link);
  std::string out = parsed->scheme + "://" + parsed->host;
  std::string path = maskPath(parsed->path);
  if (!path.empty()) {
    if (path.front() != '/') out += '/';
    out += path;
  }
  if (parsed->has_query) out += "?***";
  return out;
}

std::string SanitizeErrorString(std::string_view message, std::string_view link) {
  if (message.empty()) return "";
  link = strings::TrimUnicodeSpace(link);
  std::string out(message);
  if (link.empty()) return out;
  const std::string masked = MaskSubscriptionURL(link);
  ReplaceAll(out, link, masked);
  if (const std::string escaped = QueryEscape(link); escaped != link) {
    ReplaceAll(out, escaped, masked);
  }
  return out;
}

URLOperationError sanitizeURLError(const URLOperationError& err, std::string_view link) {
  std::string masked = MaskSubscriptionURL(err.URL);
  if (masked.empty()) masked = MaskSubscriptionURL(link);
  return URLOperationError{err.Op, std::move(masked), sanitizeURLError(err.Err, link)};
}

Error sanitizeURLError(const Error& err, std::string_view link) {
  return Error::WithText("", SanitizeErrorString(err.Text(), link));
}

}  // namespace vantora::profile::subscription
