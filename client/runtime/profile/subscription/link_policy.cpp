#include "client/runtime/profile/subscription/link_policy.h"

#include "client/runtime/engine/xraytun/options.h"
#include "client/runtime/internal/ids/service_domains.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/unicode.h"

namespace vantora::profile::subscription {
namespace {

// How deep a deep link may wrap further deep links in its "url" parameter.
constexpr int kMaxDeepLinkNesting = 8;

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strings::EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string Normalize(std::string_view text, int depth) {
  const std::string_view trimmed = strings::TrimUnicodeSpace(text);
  if (!StartsWithIgnoreCase(trimmed, kDeepLinkScheme)) return std::string(trimmed);
  if (depth < kMaxDeepLinkNesting) {
    if (Result<ParsedURL> parsed = ParseURL(trimmed)) {
      std::optional<std::string> wrapped = QueryParam(*parsed, "url");
      if (wrapped && !wrapped->empty()) return Normalize(*wrapped, depth + 1);
    }
  }
  const std::string_view rest = trimmed.substr(kDeepLinkScheme.size());
  if (StartsWithIgnoreCase(rest, "https://") || StartsWithIgnoreCase(rest, "http://")) {
    return std::string(rest);
  }
  return "https://" + std::string(rest);
}

}  // namespace

std::string_view PrimaryServiceDomain() { return engine::kOwnServiceDomains[0]; }
std::string_view SecondaryServiceDomain() { return engine::kOwnServiceDomains[1]; }

bool isVantoraServiceHost(std::string_view host) {
  return ids::IsServiceHost(host);
}

std::string normalizeVuruSubscriptionURL(std::string_view text) { return Normalize(text, 0); }

bool vuruSubscriptionURL(const ParsedURL& url) {
  if (url.scheme != "https" || url.has_user || url.has_fragment) return false;
  const std::string name = url.Hostname();
  std::string_view port = std::string_view(url.host).substr(
      url.host.starts_with('[') ? url.host.find(']') + 1 : name.size());
  if (!port.empty() && port != ":443") return false;
  return isVantoraServiceHost(name);
}

std::string swapVantoraSubscriptionDomain(std::string_view link, std::string_view target) {
  if (!ParseURL(link)) return std::string(link);
  // The host is replaced where it is written, so everything around it keeps its bytes.
  const size_t authority = link.find("://") + 3;
  size_t authority_end = link.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = link.size();
  const std::string_view authority_text = link.substr(authority, authority_end - authority);
  const size_t host_start = authority + authority_text.rfind('@') + 1;  // npos + 1 is 0
  if (link[host_start] == '[') return std::string(link);  // an IPv6 literal is no service host
  size_t host_end = link.find(':', host_start);
  if (host_end == std::string_view::npos || host_end > authority_end) host_end = authority_end;
  const std::string_view host = link.substr(host_start, host_end - host_start);

  const size_t suffix = ids::ServiceDomainStart(host);
  if (suffix == std::string_view::npos) return std::string(link);
  std::string out(link.substr(0, host_start));
  out += host.substr(0, suffix);
  out += target;
  out += link.substr(host_end);
  return out;
}

}  // namespace vantora::profile::subscription
