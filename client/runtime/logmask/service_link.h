// Links on the service's own domains (the links the subscription link policy accepts, and their
// http and deep-link relatives), recognised in whatever spelling a text carries them: plain,
// with a JSON-escaped separator ("https:\/\/") or percent-encoded inside another link
// ("https%3A%2F%2F").
#pragma once

#include <cstddef>
#include <string_view>

namespace vantora::logmask {

struct LinkAuthority {
  size_t length = 0;     // how much of the text is the authority
  bool service = false;  // its host lies on one of the service's domains
};

// Reads the authority at the start of `text`, the text right after a link's scheme separator,
// already cut at the first "/", "?", "#", backslash, blank, quote or angle bracket. A
// percent-encoded "/", "?" or "#" ends it too. The host follows the last "@" (or "%40") and
// ends at a port (":" or "%3A"); a bracketed address is never a service host.
LinkAuthority ReadLinkAuthority(std::string_view text);

}  // namespace vantora::logmask
