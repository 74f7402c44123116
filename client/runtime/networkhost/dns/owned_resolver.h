// The session's own DNS resolver as DNS ownership sees it: started once, asked whether it
// serves on an address, closed once. The loopback DNS relay implements it; the readiness checks
// ask it before and after they probe through it.
#pragma once

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"

namespace vantora::networkhost::dns {

class OwnedDNSResolver {
 public:
  virtual ~OwnedDNSResolver() = default;
  // `ctx` bounds only the opening of the resolver's sockets.
  virtual Status Start(const Context& ctx) = 0;
  // True exactly while the resolver serves on `address`.
  virtual bool RunningAt(const netaddr::Address& address) const = 0;
  // Begins the shutdown and waits for it until `ctx` ends (then the context's error, while the
  // shutdown goes on).
  virtual Status Close(const Context& ctx) = 0;
};

}  // namespace vantora::networkhost::dns
