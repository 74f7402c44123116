// A real tunnel for test peers: a kernel tun device in the calling thread's network namespace and
// the pump that carries its IPv4 packets over a stream socket, each packet framed by its length
// (two bytes, big-endian). The engine double uses it on one end, the leak lab's far side on the
// other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::testing::tun {

// Makes (or attaches to) the tun device `name` (at most 15 bytes) without packet information,
// in the calling thread's network namespace; the device goes when the descriptor is closed.
Result<int> OpenTun(const std::string& name);
// Gives the link an IPv4 address ("10.0.0.1/24"), the MTU and sets it up; `before_up`, when
// given, runs once the link has its address and MTU and before it is set up.
Status ConfigureLink(const std::string& name, std::string_view address_prefix, int mtu,
                     const std::function<void()>& before_up = nullptr);
// A route for `prefix` ("0.0.0.0/1") through the link; one that exists already counts as made.
Status AddLinkRoute(std::string_view prefix, const std::string& link);
// The link of the IPv4 default route of the calling thread's namespace; empty without one.
std::string DefaultRouteLink();
// The source address of an IPv4 packet as text; empty when it is no IPv4 packet.
std::string SourceOf(std::string_view packet);

struct PumpHooks {
  // Each packet read from the stream, before it is written into the tun.
  std::function<void(std::string_view packet)> from_stream;
  // Each packet read from the tun, before it is sent on the stream.
  std::function<void(std::string_view packet)> from_tun;
};

// Carries packets both ways between `tun_fd` and the connected stream `stream_fd` until the
// stream ends or fails, or `stop_fd` turns readable. Neither descriptor is closed.
void Pump(int tun_fd, int stream_fd, int stop_fd, const PumpHooks& hooks = {});

}  // namespace vantora::testing::tun
