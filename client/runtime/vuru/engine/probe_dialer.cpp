/*
 * Opens the probes' TCP and UDP sockets on one given interface. Both dial methods check the
 * destination before they touch the network, and both turn a failed connect into a dial error, so
 * a refused destination and a failed connection stay distinct.
 */
#include "client/runtime/vuru/engine/probe_dialer.h"

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

Status RequireIPv4(std::string_view ip) {
  Result<netaddr::Address> address = netaddr::Address::Parse(ip);
  if (!address || !address->Is4()) return Error("vuru_ipv4_probe_required");
  return OkStatus();
}

}  // namespace

Result<platform::net::Socket> VuruProbeDialer::DialTcp(const Context& ctx, std::string_view ip,
                                                       int port) const {
  if (Status st = RequireIPv4(ip); !st) return st.error();
  Result<platform::net::Socket> s =
      platform::net::DialTcp4BoundToInterface(ctx, interface_index_, ip, port, connect_timeout_);
  if (!s) return DialError(s.error());
  return s;
}

Result<platform::net::BoundDatagramSocket> VuruProbeDialer::DialUdp(const Context& ctx,
                                                                    std::string_view ip,
                                                                    int port) const {
  if (Status st = RequireIPv4(ip); !st) return st.error();
  Result<platform::net::BoundDatagramSocket> s =
      platform::net::DialUdp4BoundToInterface(ctx, interface_index_, ip, port, connect_timeout_);
  if (!s) return DialError(s.error());
  return s;
}

}  // namespace vantora::vuru
