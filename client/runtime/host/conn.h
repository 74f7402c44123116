// What the control server needs of a transport: a listener that hands out connections and
// connections that read, write and close. The named pipe listener is the one the host uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

// The network name a named pipe address reports; any other listener must be on loopback.
inline constexpr std::string_view kPipeNetwork = "windows-named-pipe";

// The text of every Accept on a closed listener.
inline constexpr std::string_view kListenerClosed = "use of closed network connection";

struct Addr {
  std::string network;
  std::string text;  // the address (for a socket, "host:port")
};

// One accepted connection. Read, Write and Close may be called from different threads; Close
// wakes a Read or Write in progress.
class Conn {
 public:
  virtual ~Conn() = default;
  // At least one byte; an error once the peer has gone, the connection closed or ctx ended.
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buffer) = 0;
  virtual Status Write(const Context& ctx, std::string_view data) = 0;
  virtual void Close() = 0;
  // A deadline for reads and writes; transports that cannot honour one ignore it.
  virtual void SetDeadline(SteadyTime /*deadline*/) {}
  // The client's logon session when the transport authorized the client, else nothing.
  virtual std::optional<uint32_t> ClientSessionID() const { return std::nullopt; }
  // The raw handle of the connection for acting on behalf of the client; 0 without one.
  virtual uintptr_t PipeHandle() const { return 0; }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a client connects; kListenerClosed once Close ran.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Ends a waiting Accept promptly.
  virtual void Close() = 0;
  virtual Addr Address() const = 0;
};

}  // namespace vantora::host
