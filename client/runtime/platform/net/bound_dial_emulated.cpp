/*
 * Reaches a destination through the relay that stands for an adapter on the emulated machine.
 * DialRelay finds the relay's port, connects over loopback, sends one request and turns the
 * one-line reply into a socket or a Winsock error. After a UDP request the same stream carries
 * datagrams, each behind a two-byte length that SendRelayedDatagram writes and
 * ReceiveRelayedDatagram reads back.
 */
#include <array>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/tunnel_relays.h"
#include "client/runtime/platform/net/bound_dial_halves.h"

namespace vantora::platform::net::bound_internal {
namespace {

namespace relay = tunnel_relay;

// A fixed point on the steady clock lets several steps share one time limit, and changes to the
// wall clock do not move it.
RealDeadline RealDeadlineAfter(Duration timeout) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

}  // namespace

Result<Socket> DialRelay(const Context& ctx, uint32_t interface_index, std::string_view ip,
                         int port, Duration timeout, bool udp) {
  if (auto err = ctx.Err()) return *err;
  // Taken before the relay is found and dialed, so the time those steps use is no longer there for
  // the request and the reply.
  const RealDeadline deadline = RealDeadlineAfter(timeout);
  Result<std::optional<int>> relay_port = relay::Find(interface_index);
  if (!relay_port) return relay_port.error();
  if (!*relay_port) {
    return Error::Win(win::kWsaNetworkUnreachable,
                      "no tunnel relay for interface " + std::to_string(interface_index));
  }
  Result<Socket> s = DialTcp4(ctx, "127.0.0.1", **relay_port, timeout);
  if (!s) {
    // A context that ended during the dial is reported as such, before the failure is put down to
    // the relay.
    if (auto err = ctx.Err()) return *err;
    // The tunnel's far side is gone (its relay no longer listens): nothing refused the
    // destination itself, the network behind the adapter is simply not there.
    return Error::Win(win::kWsaNetworkUnreachable, "tunnel relay for interface " +
                                                       std::to_string(interface_index) +
                                                       " not answering: " + s.error().Text());
  }
  relay::Destination destination{udp ? relay::Transport::kUdp : relay::Transport::kTcp,
                                 std::string(ip), port};
  if (Status st = SendAll(ctx, *s, relay::FormatRequest(destination), deadline); !st) {
    return st.error();
  }
  Result<std::string> reply = ReadLine(ctx, *s, relay::kMaxRequestLine, deadline, "tunnel relay");
  if (!reply) {
    // The relay did accept the connection, so its silence until the deadline is reported as a
    // timed-out connect to the destination. Other read errors pass through unchanged.
    if (reply.error().HasWinCode(win::kWsaTimedOut)) {
      return Error::Win(win::kWsaTimedOut, "connect: connection timed out");
    }
    return reply.error();
  }
  if (*reply == relay::kReplyOk) return s;
  if (*reply == relay::kReplyRefused) {
    return Error::Win(win::kWsaConnectionRefused, "connect: connection refused");
  }
  if (*reply == relay::kReplyUnreachable) {
    return Error::Win(win::kWsaNetworkUnreachable, "connect: network is unreachable");
  }
  return Error::Win(win::kWsaConnectionAborted, "tunnel relay: unknown answer");
}

Status SendRelayedDatagram(const Context& ctx, const Socket& socket, std::string_view datagram,
                           RealDeadline deadline) {
  // Two length bytes count no further than 65535, so a longer datagram could not be framed.
  if (datagram.size() > relay::kMaxDatagram) {
    return Error::Win(win::kWsaInvalidArgument, "datagram too long");
  }
  std::string framed;
  // High byte first: 300 bytes are announced as 1 and 44, since 1 * 256 + 44 = 300. An empty
  // datagram is sent as two zero bytes alone.
  framed += static_cast<char>(datagram.size() >> 8);
  framed += static_cast<char>(datagram.size() & 0xff);
  framed += datagram;
  return SendAll(ctx, socket, framed, deadline);
}

Result<std::string> ReceiveRelayedDatagram(const Context& ctx, const Socket& socket,
                                           RealDeadline deadline) {
  Result<std::string> length = ReadExact(ctx, socket, 2, deadline);
  if (!length) return length.error();
  // Each byte goes through uint8_t because char may be signed: 200 would otherwise turn negative
  // and spoil the sum.
  const size_t n = (static_cast<size_t>(static_cast<uint8_t>((*length)[0])) << 8) |
                   static_cast<uint8_t>((*length)[1]);
  // The deadline is the one the length was read under, so both reads together have to meet it.
  return ReadExact(ctx, socket, n, deadline);
}

}  // namespace vantora::platform::net::bound_internal
