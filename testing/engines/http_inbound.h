// The HTTP proxy inbound of the engine doubles, as the cores serve one: a request head read whole,
// the inbound's Basic proxy credentials checked when it has a user (407 otherwise, before any
// connection is made), then CONNECT answered with a tunnel and an absolute-form request
// forwarded, each through a connection the outbound dials.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::testing {

struct HttpAccount {
  std::string user;
  std::string pass;
};

struct HttpInbound {
  std::vector<HttpAccount> accounts;  // none: no authentication
};

// The outbound: a connected socket to host:port, or -1 when it cannot reach it (502).
using OutboundDial = std::function<int(const std::string& host, int port)>;

// Serves one client connection of the inbound; `record` (when set) sees every request head read.
// The client socket stays the caller's to close.
void ServeHttpInbound(int client, const HttpInbound& inbound, const OutboundDial& dial,
                      const std::function<void(const std::string& head)>& record = nullptr);

// Stream helpers the doubles share: whole writes, exact reads, and a relay both ways until the
// upstream side ends.
bool WriteAll(int fd, std::string_view data);
bool ReadExact(int fd, char* buf, size_t n);
void Relay(int client, int upstream);
// "host:port" or "[v6]:port"; false without a port in 1..65535.
bool SplitHostPort(std::string_view text, std::string* host, int* port);

}  // namespace vantora::testing
