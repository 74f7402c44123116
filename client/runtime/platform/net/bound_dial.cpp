/*
 * Dials through one adapter by way of either a kernel link or a loopback relay, chosen anew for
 * each dial by asking netns::Selected. The TCP and UDP dials share DialBound, which also reports
 * which way was taken. BoundDatagramSocket keeps that report, and Send and Receive go by it, so a
 * socket stays with its own way of carrying datagrams even if the backend changes later.
 */
#include "client/runtime/platform/net/bound_dial.h"

#include "client/runtime/platform/iphelper/iphelper_netns.h"
#include "client/runtime/platform/net/bound_dial_halves.h"

namespace vantora::platform::net {
namespace {

Result<Socket> DialBound(const Context& ctx, uint32_t interface_index, std::string_view ip,
                         int port, Duration timeout, bool udp, bool& relayed) {
  Result<bool> kernel = netns::Selected();
  if (!kernel) return kernel.error();
  // Left untouched when the backend cannot be read; the callers return the error then and do not
  // use it.
  relayed = !*kernel;
  if (*kernel) {
    return bound_internal::DialKernelLink(ctx, interface_index, ip, port, timeout, udp);
  }
  return bound_internal::DialRelay(ctx, interface_index, ip, port, timeout, udp);
}

}  // namespace

Result<Socket> DialTcp4BoundToInterface(const Context& ctx, uint32_t interface_index,
                                        std::string_view ip, int port, Duration timeout) {
  bool relayed = false;
  // A connected TCP stream is used the same way on either path, so the flag is dropped.
  return DialBound(ctx, interface_index, ip, port, timeout, false, relayed);
}

Result<BoundDatagramSocket> DialUdp4BoundToInterface(const Context& ctx, uint32_t interface_index,
                                                     std::string_view ip, int port,
                                                     Duration timeout) {
  bool relayed = false;
  Result<Socket> s = DialBound(ctx, interface_index, ip, port, timeout, true, relayed);
  if (!s) return s.error();
  return BoundDatagramSocket(std::move(*s), relayed);
}

Status BoundDatagramSocket::Send(const Context& ctx, std::string_view datagram,
                                 RealDeadline deadline) const {
  // Must match how the socket was dialed: a relay stream needs a length before each datagram,
  // which a kernel UDP socket would send as payload.
  if (relayed_) return bound_internal::SendRelayedDatagram(ctx, socket_, datagram, deadline);
  return bound_internal::SendKernelDatagram(ctx, socket_, datagram, deadline);
}

Result<std::string> BoundDatagramSocket::Receive(const Context& ctx, RealDeadline deadline) const {
  if (relayed_) return bound_internal::ReceiveRelayedDatagram(ctx, socket_, deadline);
  return bound_internal::ReceiveKernelDatagram(ctx, socket_, deadline);
}

}  // namespace vantora::platform::net
