// The four failures of the loopback DNS relay and its DNS-over-HTTPS client. They carry no
// cause: a refusal never says more than which of the four it is.
#pragma once

#include <string>

#include "client/runtime/internal/errors/error.h"

namespace vantora::resolver {

// The client's or the relay's configuration is refused.
inline const Error ErrConfiguration{std::string("dns_relay_configuration_invalid")};
// An upstream exchange failed at any step, its answer included.
inline const Error ErrExchange{std::string("dns_relay_exchange_failed")};
// A query or a name does not have the accepted shape.
inline const Error ErrMessage{std::string("dns_relay_message_invalid")};
// The relay's start was refused or failed.
inline const Error ErrLifecycle{std::string("dns_relay_lifecycle_invalid")};

}  // namespace vantora::resolver
