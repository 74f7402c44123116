/*
 * Proves that the engine sees and rejects a UDP datagram sent through the lab's tun route, by
 * reading the engine's own log. RunTunPacketLab picks a controller address and a secret, puts them
 * in the engine's configuration and runs the shared route lab with an observation as its hold. The
 * observation first opens the controller's log stream as a WebSocket, then sends datagrams from a
 * second thread while it reads frames until a reject line names its destination. Opening the
 * stream before sending matters, since the line is looked for only in what the stream delivers.
 */
#include "client/runtime/managedtun/lab/packet_lab.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/netaddr/host_port.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/managedtun/lab/route_self_test.h"
#include "client/runtime/platform/net/udp.h"
#include "client/runtime/probe/listener_owner.h"

namespace vantora::managedtun::lab {
namespace {

namespace net = platform::net;

constexpr auto kControllerDialAttempt = std::chrono::milliseconds(250);
constexpr auto kControllerDialPause = std::chrono::milliseconds(100);
constexpr auto kHandshakeDeadline = std::chrono::seconds(2);
constexpr auto kDatagramDial = std::chrono::seconds(1);
constexpr size_t kHandshakeReadLimit = 4096;
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Turns what is left of the context into a point on the steady clock for a socket call; a context
// without a deadline gets the whole observation budget.
net::RealDeadline DeadlineOf(const Context& ctx) {
  return std::chrono::steady_clock::now() +
         ctx.Remaining().value_or(std::chrono::duration_cast<Duration>(kPacketObservationBudget));
}

// The response head, up to its blank line; what came after it stays in `rest`.
Result<std::string> ReadResponseHead(const Context& ctx, const net::Socket& socket,
                                     net::RealDeadline deadline, std::string& rest) {
  std::string data;
  char buffer[512];
  for (;;) {
    // The blank line is looked for before the size is checked, so a head completed by the last
    // read is accepted even if that read passed the limit. Up to 4095 bytes can be held when a
    // further 512 are asked for.
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The engine may send its first frames right behind the head; dropping these bytes would
      // make the frame reader start in the middle of a frame.
      rest = data.substr(end + 4);
      // Keeps the line end of the last header, so the head contains at least one CRLF, which
      // HandshakeAccepted relies on to step past the status line.
      return data.substr(0, end + 2);
    }
    if (data.size() >= kHandshakeReadLimit) return Error(kLabControllerHandshakeFailed);
    Result<size_t> got = net::ReadSome(ctx, socket, buffer, deadline);
    if (!got) return got.error();
    if (*got == 0) return Error(kLabControllerHandshakeFailed);
    data.append(buffer, *got);
  }
}

// Whether the head answers 101 with the accept value for `key`.
bool HandshakeAccepted(std::string_view head, std::string_view key) {
  const crypto::Sha1Digest digest = crypto::Sha1(std::string(key) + std::string(kWebSocketGuid));
  const std::string expected = crypto::Base64Encode(crypto::ByteView(digest.data(), digest.size()));
  const size_t line_end = head.find("\r\n");
  const std::string_view status = head.substr(0, line_end);
  // "HTTP/1.1 101" is 12 characters long, so the character at index 12 must be a space if there is
  // one; a status such as "1010" is refused.
  if (!(status.starts_with("HTTP/1.1 101") || status.starts_with("HTTP/1.0 101")) ||
      (status.size() > 12 && status[12] != ' ')) {
    return false;
  }
  size_t at = line_end + 2;
  while (at < head.size()) {
    const size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end == std::string_view::npos ? head.size() : end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!strings::EqualsIgnoreAsciiCase(line.substr(0, colon), "Sec-WebSocket-Accept")) continue;
    // The first accept header decides; a later duplicate is not looked at.
    return strings::TrimAsciiWhitespace(line.substr(colon + 1)) == expected;
  }
  return false;
}

}  // namespace

// Extends the plain lab configuration with a controller and its secret. The level is info because
// the observation accepts only log entries of that type.
engine::Config packetLabConfig(const std::string& adapter, const std::string& controller,
                               const std::string& secret) {
  engine::Config config = labConfig(adapter);
  nlohmann::ordered_json payload = nlohmann::ordered_json::parse(config.Payload);
  payload["log-level"] = "info";
  payload["external-controller"] = controller;
  payload["secret"] = secret;
  config.Payload = payload.dump();
  return config;
}

// Serves bytes left over from the handshake before it touches the socket: with 1 byte buffered and
// 2 wanted, it takes that byte and reads 1 more. Buffered bytes are consumed even if the socket
// read then fails, so a failed stream cannot be resumed.
Result<std::string> LabLogStream::ReadExact(const Context& ctx, size_t n,
                                            net::RealDeadline deadline) {
  std::string out = buffered_.substr(0, std::min(n, buffered_.size()));
  buffered_.erase(0, out.size());
  if (out.size() == n) return out;
  Result<std::string> more = net::ReadExact(ctx, socket_, n - out.size(), deadline);
  if (!more) return more.error();
  return out + *more;
}

Result<LabLogStream> openLabLogs(const Context& ctx, const std::string& controller,
                                 const std::string& secret, platform::ProcessId owner) {
  std::optional<netaddr::HostPort> split = netaddr::SplitHostPort(controller);
  int port = 0;
  if (!split || std::from_chars(split->port.data(), split->port.data() + split->port.size(), port)
                        .ec != std::errc()) {
    return Error(kLabControllerHandshakeFailed);
  }
  const std::string host(split->host);
  Result<net::Socket> socket = Error(kLabControllerHandshakeFailed);
  // The engine may not be listening yet, so a failed dial is retried after a pause until the
  // context ends.
  for (;;) {
    if (Status alive = ctx.Check(); !alive) return alive.error();
    socket = net::DialTcp4(ctx, host, port, kControllerDialAttempt);
    if (socket) break;
    if (Status waited = SleepFor(ctx, kControllerDialPause); !waited) return waited.error();
  }
  // Must come before the request, which carries the secret: the port was only reserved and
  // released earlier, so another process could be the one listening on it.
  if (owner <= 0 || !probe::CheckLoopbackListenerOwner(port, owner)) {
    return Error(kLabControllerNotOwned);
  }
  uint8_t nonce[16];
  if (Status drawn = ids::RandomBytes(nonce); !drawn) return drawn.error();
  const std::string key = crypto::Base64Encode(crypto::ByteView(nonce, sizeof(nonce)));
  const std::string request = "GET /logs?level=info HTTP/1.1\r\nHost: " + controller +
                              "\r\nAuthorization: Bearer " + secret +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // One deadline covers sending the request and reading the whole head, not each read on its own.
  const net::RealDeadline handshake = std::chrono::steady_clock::now() + kHandshakeDeadline;
  if (Status sent = net::SendAll(ctx, *socket, request, handshake); !sent) return sent.error();
  std::string rest;
  Result<std::string> head = ReadResponseHead(ctx, *socket, handshake, rest);
  if (!head) return head.error();
  if (!HandshakeAccepted(*head, key)) return Error(kLabControllerHandshakeFailed);
  return LabLogStream(std::move(*socket), std::move(rest));
}

Result<std::string> readLabTextFrame(const Context& ctx, LabLogStream& stream,
                                     net::RealDeadline deadline) {
  Result<std::string> header = stream.ReadExact(ctx, 2, deadline);
  if (!header) return header.error();
  const auto first = static_cast<uint8_t>((*header)[0]);
  const auto second = static_cast<uint8_t>((*header)[1]);
  // 0x81 is a final, unfragmented text frame. Fragments, binary and control frames are refused, as
  // is a masked frame, which a server must not send.
  if (first != 0x81 || (second & 0x80) != 0) return Error(kLabControllerFrameInvalid);
  size_t length = second & 0x7f;
  if (length == 127) return Error(kLabControllerFrameTooLarge);
  if (length == 126) {
    Result<std::string> extended = stream.ReadExact(ctx, 2, deadline);
    if (!extended) return extended.error();
    // The extended length is big-endian: bytes 0x01 0x2C give 256 + 44 = 300.
    length = (static_cast<size_t>(static_cast<uint8_t>((*extended)[0])) << 8) |
             static_cast<uint8_t>((*extended)[1]);
  }
  // Checked before the payload is read, so an announced length cannot make the reader collect more
  // than the limit.
  if (length > kLabMaxFrame) return Error(kLabControllerFrameTooLarge);
  return stream.ReadExact(ctx, length, deadline);
}

bool labRejectLogMatches(std::string_view payload, std::string_view destination) {
  const std::string tail = " --> " + std::string(destination) + " match Match using REJECT";
  // The prefix ends and the tail begins with a space, so "[UDP] --> ..." would satisfy both tests
  // by sharing it; the size check demands that they do not overlap.
  return payload.starts_with("[UDP] ") && payload.ends_with(tail) &&
         payload.size() >= std::string_view("[UDP] ").size() + tail.size();
}

LabObservation observeRejectedLabDatagram(const Context& ctx, const std::string& controller,
                                          const std::string& secret, platform::ProcessId owner) {
  ScopedContext budget = WithTimeout(ctx, kPacketObservationBudget);
  Result<LabLogStream> logs = openLabLogs(budget.ctx, controller, secret, owner);
  if (!logs) return {.observed = false, .error = logs.error()};
  uint8_t drawn[2];
  if (Status random = ids::RandomBytes(drawn); !random) {
    return {.observed = false, .error = random.error()};
  }
  // Gives a port from 30000 to 59999: bytes 0xFF 0xFF make 65535, whose remainder 5535 gives
  // 35535. The drawn port tells this run's reject line from those for other traffic.
  const int port = 30000 + ((drawn[0] << 8) | drawn[1]) % 30000;
  const std::string destination = labDestinationAt(static_cast<uint16_t>(port));
  Result<net::Socket> udp = net::DialUdp4(budget.ctx, kLabDestinationAddress, port, kDatagramDial);
  if (!udp) return {.observed = false, .error = udp.error()};
  // The sender writes the payload at once and then every 150 ms; only it writes the socket, and
  // it has ended before the socket is closed.
  ScopedContext sending = WithCancel(budget.ctx);
  std::thread sender([&] {
    for (;;) {
      // A failed send is ignored and tried again next period; the verdict comes from the log
      // alone.
      IgnoreError(net::SendAll(sending.ctx, *udp, kPacketLabPayload, DeadlineOf(sending.ctx)));
      if (!SleepFor(sending.ctx, kPacketSendPeriod)) return;
    }
  });
  LabObservation result;
  for (;;) {
    if (Status alive = budget.ctx.Check(); !alive) {
      result.error = alive.error();
      break;
    }
    Result<std::string> frame = readLabTextFrame(budget.ctx, *logs, DeadlineOf(budget.ctx));
    if (!frame) {
      result.error = frame.error();
      break;
    }
    nlohmann::json line = nlohmann::json::parse(*frame, nullptr, false);
    // Text that does not parse yields a discarded value, not an exception, and is no object. That
    // test comes first because value() throws on anything else; a missing payload reads as null
    // and is skipped.
    if (!line.is_object() || line.value("type", "") != "info" || !line["payload"].is_string()) {
      continue;
    }
    if (labRejectLogMatches(line["payload"].get<std::string>(), destination)) {
      result.observed = true;
      break;
    }
  }
  // The sender's only way out is a sleep that fails, so it is cancelled before the join. Both must
  // precede the return, as the thread uses this function's locals by reference.
  sending.cancel.Cancel();
  sender.join();
  return result;
}

TunRouteLabReport RunTunPacketLab(const Context& ctx, const std::filesystem::path& engines,
                                  const std::filesystem::path& journal) {
  TunRouteLabReport report;
  if (!startLabReport(report, kPacketLabScope, journal)) return report;
  std::string controller;
  {
    // Port 0 lets the system choose a free port. The block ends the listener's life before the
    // engine starts, since the engine has to bind the same port.
    Result<net::Listener> reserved = net::ListenLoopback(0);
    if (!reserved) {
      report.Error = "controller_port_unavailable";
      return report;
    }
    controller = "127.0.0.1:" + std::to_string(reserved->port);
  }
  Result<std::string> secret = ids::RandomHex(16);
  if (!secret) {
    report.Error = "random_failed";
    return report;
  }
  bool observed = false;
  const LabConfigMaker config = [&](const std::string& adapter) {
    return packetLabConfig(adapter, controller, *secret);
  };
  // The hold can return only a status, so the observation travels out through `observed`. The
  // whole report is replaced here, which is why the scope is set again afterwards.
  report = runConfiguredTunRouteLab(
      ctx, engines, journal, config, [&](const Context& c, platform::ProcessId engine) {
        LabObservation seen = observeRejectedLabDatagram(c, controller, *secret, engine);
        observed = seen.observed;
        return seen.error;
      });
  report.Scope = std::string(kPacketLabScope);
  report.PacketObserved = observed;
  report.Success = report.Success && observed;
  // Once the route and adapter are known to have been set up and cleared, a missing packet is the
  // finding and replaces the error the hold left. Otherwise the route lab's own error stands.
  if (report.CheckpointVerified && report.Cleanup.Phase == networkhost::routes::kPhaseClosed &&
      report.Adapter.Removed && !observed) {
    report.Error = std::string(kPacketNotObserved);
  }
  return report;
}

}  // namespace vantora::managedtun::lab
