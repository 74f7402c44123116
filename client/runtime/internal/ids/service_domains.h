// The service's own two base domains, primary first, and the one test of whether a host name
// lies on them. The subscription link policy, the engine's direct rules and the log masking all
// read them from here, so a link the policy accepts is a link the masking recognises.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vantora::ids {

inline constexpr std::array<std::string_view, 2> kServiceDomains = {"vantora.app", "vantora.net"};

namespace service_domains_detail {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace service_domains_detail

// Where in `host` (a name without port) the service domain it lies on starts: 0 when it is one
// of the domains, the offset after the dot when it is a subdomain of one; npos otherwise. Letter
// case does not matter: names are case-insensitive.
constexpr size_t ServiceDomainStart(std::string_view host) {
  using service_domains_detail::EqualsIgnoreAsciiCase;
  for (std::string_view domain : kServiceDomains) {
    if (EqualsIgnoreAsciiCase(host, domain)) return 0;
    if (host.size() > domain.size() + 1 &&
        EqualsIgnoreAsciiCase(host.substr(host.size() - domain.size()), domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return host.size() - domain.size();
    }
  }
  return std::string_view::npos;
}

constexpr bool IsServiceHost(std::string_view host) {
  return ServiceDomainStart(host) != std::string_view::npos;
}

}  // namespace vantora::ids
