// Which subscription links the desktop client accepts: pasted links and vantora:// deep links
// that lead over HTTPS to one of the service's domains. The rules are the host's link policy,
// so a link the client saves is one the host will import.
#pragma once

#include <QString>
#include <optional>

namespace vantora::ui::vuru {

class VuruSubscriptionValidator {
 public:
  // The link to store for a pasted text or deep link, or nothing. Blanks and one pair of
  // surrounding quotes (double or single) are removed first. "vantora://https://…" and
  // "vantora://http://…" give the link behind the prefix unchecked (validation refuses the
  // latter); other deep links and plain links must name a service host over HTTPS.
  static std::optional<QString> normalizeSubscriptionUrl(const QString& text);
  // True for a service domain or one of its subdomains, in any letter case.
  static bool isAllowedDomain(const QString& host);
  // The normalised link is HTTPS without user information or fragment, on port 443 when one is
  // given, to an allowed host.
  static bool isValidVantoraSubscriptionUrl(const QString& text);
};

}  // namespace vantora::ui::vuru
