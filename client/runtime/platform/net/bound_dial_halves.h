// The two halves behind the bound-dial port (bound_dial.h): the kernel link of the network name
// space, and the emulated machine's loopback relays. Only bound_dial.cpp calls them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::platform::net::bound_internal {

// A socket bound to the kernel link of `interface_index` and connected to ip:port.
Result<Socket> DialKernelLink(const Context& ctx, uint32_t interface_index, std::string_view ip,
                              int port, Duration timeout, bool udp);
Status SendKernelDatagram(const Context& ctx, const Socket& socket, std::string_view datagram,
                          RealDeadline deadline);
Result<std::string> ReceiveKernelDatagram(const Context& ctx, const Socket& socket,
                                          RealDeadline deadline);

// A relay connection for `interface_index` that has accepted the destination ip:port.
Result<Socket> DialRelay(const Context& ctx, uint32_t interface_index, std::string_view ip,
                         int port, Duration timeout, bool udp);
Status SendRelayedDatagram(const Context& ctx, const Socket& socket, std::string_view datagram,
                           RealDeadline deadline);
Result<std::string> ReceiveRelayedDatagram(const Context& ctx, const Socket& socket,
                                           RealDeadline deadline);

}  // namespace vantora::platform::net::bound_internal
