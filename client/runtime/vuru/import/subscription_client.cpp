/*
 * Builds a subscription client around its own HTTP client, with a fixed connect limit and a
 * redirect rule that checks both chain length and target.
 */
#include "client/runtime/vuru/import/subscription_client.h"

#include <memory>

#include "client/runtime/profile/subscription/link_policy.h"

namespace vantora::vuru {

namespace sub = profile::subscription;

sub::Client newVuruSubscriptionClient(sub::HttpClientOptions base,
                                      const std::vector<sub::ClientOption>& extra) {
  // Both assignments overwrite what the caller put in base, and must come before base is moved
  // into the HTTP client below.
  base.connect_timeout = std::chrono::seconds(10);
  base.redirect_policy = [](const sub::ParsedURL& target, int requests_made) -> Status {
    if (requests_made >= kVuruMaxRequestsPerChain || !sub::vuruSubscriptionURL(target)) {
      return Error(kRedirectRejected);
    }
    return OkStatus();
  };
  std::vector<sub::ClientOption> options = {
      sub::WithHTTPClient(std::make_shared<sub::HttpClient>(std::move(base))),
      sub::WithTimeout(kVuruRequestTimeout)};
  options.insert(options.end(), extra.begin(), extra.end());
  return sub::NewClient(options);
}

}  // namespace vantora::vuru
