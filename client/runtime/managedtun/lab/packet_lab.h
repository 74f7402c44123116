// The TUN packet lab: proves that a datagram the host sends to an address routed into the lab
// adapter reaches the engine behind it. It runs the TUN route lab with an engine configuration
// that opens the engine's local controller, and while the lab route is held it sends small UDP
// datagrams to 198.18.255.254 and watches the engine's own log stream (a WebSocket on the
// controller, authorised by a secret made for the run) for the line in which the engine rejects
// that very flow. Nothing is sent beyond the host.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/managedtun/lab/tun_route_lab.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::managedtun::lab {

inline constexpr std::string_view kPacketLabScope = "isolated_tun_packet";
inline constexpr std::string_view kPacketLabPayload = "vantora-isolated-tun-lab";
inline constexpr std::string_view kPacketNotObserved = "packet_not_observed";
inline constexpr std::string_view kLabControllerHandshakeFailed = "lab_controller_handshake_failed";
inline constexpr std::string_view kLabControllerFrameInvalid = "lab_controller_frame_invalid";
inline constexpr std::string_view kLabControllerFrameTooLarge = "lab_controller_frame_too_large";
inline constexpr std::string_view kLabControllerNotOwned = "lab_controller_not_owned";
inline constexpr size_t kLabMaxFrame = 8192;
inline constexpr auto kPacketObservationBudget = std::chrono::seconds(8);
inline constexpr auto kPacketSendPeriod = std::chrono::milliseconds(150);

// The base lab configuration with the engine's controller at `controller` ("127.0.0.1:port")
// behind `secret`, and its log at info level, so each rejected flow is logged.
engine::Config packetLabConfig(const std::string& adapter, const std::string& controller,
                               const std::string& secret);

// The engine's log stream after the WebSocket handshake: the connection and the bytes already
// read past the handshake's response.
class LabLogStream {
 public:
  LabLogStream(platform::net::Socket socket, std::string buffered)
      : socket_(std::move(socket)), buffered_(std::move(buffered)) {}
  // Exactly `n` bytes, from what is buffered first.
  Result<std::string> ReadExact(const Context& ctx, size_t n,
                                platform::net::RealDeadline deadline);

 private:
  platform::net::Socket socket_;
  std::string buffered_;
};

// Dials the controller (250 ms per attempt, 100 ms apart, until `ctx` ends) and upgrades
// GET /logs?level=info to a WebSocket with the bearer secret; a status other than 101 or a
// wrong Sec-WebSocket-Accept gives lab_controller_handshake_failed. The handshake has 2 s.
// The controller's port was reserved and released before the engine took it, so any local
// program could hold it: the secret goes out only when every socket listening there is the
// engine's (`owner`), else lab_controller_not_owned and nothing is sent.
Result<LabLogStream> openLabLogs(const Context& ctx, const std::string& controller,
                                 const std::string& secret, platform::ProcessId owner);
// One unmasked final text frame of at most 8192 bytes; any other frame
// lab_controller_frame_invalid, a longer one lab_controller_frame_too_large.
Result<std::string> readLabTextFrame(const Context& ctx, LabLogStream& stream,
                                     platform::net::RealDeadline deadline);
// The engine's line for a rejected datagram to `destination` ("198.18.255.254:port").
bool labRejectLogMatches(std::string_view payload, std::string_view destination);

struct LabObservation {
  bool observed = false;
  Status error = OkStatus();
};
// Opens the log stream of the engine `owner`, sends the payload to 198.18.255.254 at a random
// port of 30000..59999 every 150 ms, and reads log frames until the rejection line for that
// destination arrives, all within 8 s of `ctx`.
LabObservation observeRejectedLabDatagram(const Context& ctx, const std::string& controller,
                                          const std::string& secret, platform::ProcessId owner);

TunRouteLabReport RunTunPacketLab(const Context& ctx, const std::filesystem::path& engines,
                                  const std::filesystem::path& journal);

}  // namespace vantora::managedtun::lab
