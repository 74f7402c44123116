// The one policy for subscription links, shared by the host's connect preparation and the user
// interface: which links may be imported (HTTPS to one of the service's two domains or a
// subdomain, no user information, no fragment, no port but 443), how deep links become HTTPS
// links, and how a link moves from one service domain to the other.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/profile/subscription/url.h"

namespace vantora::profile::subscription {

// The service's two domains; links on either may be moved to the other.
std::string_view PrimaryServiceDomain();
std::string_view SecondaryServiceDomain();

inline constexpr std::string_view kDeepLinkScheme = "vantora://";

// True when `host` (a name without port) is one of the two service domains or ends with a dot
// and one of them. Letter case does not matter: names are case-insensitive, and a link the user
// typed with capitals reaches the same service.
bool isVantoraServiceHost(std::string_view host);

// Deep-link forms to an HTTPS link, after trimming white space: "vantora://…?url=<link>" gives
// the normalised <link>; "vantora://https://…" and "vantora://http://…" the link behind the
// prefix as written; any other "vantora://<rest>" gives "https://<rest>". Any other text comes
// back trimmed and otherwise unchanged.
std::string normalizeVuruSubscriptionURL(std::string_view text);

// True when a parsed (normalised) link may be fetched: scheme https, no user information, no
// fragment, no port or exactly 443, and a service host. Path and query are free. Redirect
// targets are held to the same rule.
bool vuruSubscriptionURL(const ParsedURL& url);

// The link moved to the service domain `target`: a host that is a service domain becomes
// `target`, a subdomain keeps its own labels in front of `target`; the port and everything
// after the host stay as written. A link that does not parse, or whose host is neither, comes
// back unchanged.
std::string swapVantoraSubscriptionDomain(std::string_view link, std::string_view target);

}  // namespace vantora::profile::subscription
