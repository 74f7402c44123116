// The one refusal of every reader, guard and verifier of the machine's DNS policy: whatever went
// wrong, the caller learns only that the policy is not confirmed.
#pragma once

#include <string>

#include "client/runtime/internal/errors/error.h"

namespace vantora::networkhost::dns {

inline const Error ErrDNSPolicyUnconfirmed{std::string("dns_policy_unconfirmed")};

}  // namespace vantora::networkhost::dns
