// Reading a profile's health address: the parts of a URL that the profile rules and the health
// host look at, with the URL grammar's checks on host characters, ports and percent escapes.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::profile {

struct HealthURL {
  std::string scheme;     // lower case; empty when the text has none
  bool has_user = false;  // an "@" in the authority, even with nothing before it
  std::string host;       // host and port, escapes resolved ("[fe80::1%eth0]:80"); may be empty

  // The host without its port and brackets.
  std::string Hostname() const;
};

// Fails with ErrInvalid on control bytes, a bad percent escape, an invalid user-info character,
// a host character that needs escaping, a bad port or an unclosed "[". Text after a scheme that
// does not begin with "/" is an opaque part and leaves the host empty.
Result<HealthURL> ParseHealthURL(std::string_view raw);

}  // namespace vantora::profile
