// The owner of the DNS ingress, from the IPv4 listener table: the same facility the engine's
// egress checks ask who listens on a loopback port.
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "client/runtime/networkhost/dns/readiness.h"
#include "client/runtime/platform/net/listeners.h"

namespace vantora::networkhost::dns {
namespace {

constexpr uint32_t kMinTableBytes = 4;
// One row of the owner-PID table: state, local address and port, remote address and port, owner.
constexpr uint32_t kRowBytes = 24;
constexpr uint32_t kMaxTableBytes = 1 << 20;
constexpr int kSizedAttempts = 3;
constexpr uint32_t kStateListen = 2;

uint32_t LE32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

bool SizeInRange(uint32_t size) { return size >= kMinTableBytes && size <= kMaxTableBytes; }

// The table as the system hands it out: a first call without a buffer must answer
// ERROR_INSUFFICIENT_BUFFER with the size it needs, then up to three calls with a buffer of the
// last reported size, each of which may again answer that the table has grown. A first call that
// answers anything else, a size out of range or a table still growing at the third sized call
// refuses. (The port keeps the bufferless call cheap: it sizes the table from the listening
// sockets alone, without looking for their processes.)
std::optional<std::vector<uint8_t>> ReadTable(const Context& ctx, const TcpListenerTableCall& call,
                                              std::optional<Error>& ended) {
  uint32_t size = 0;
  if (call(std::span<uint8_t>(), size) != platform::net::kTcpTableInsufficientBuffer ||
      !SizeInRange(size)) {
    return std::nullopt;
  }
  for (int attempt = 0; attempt < kSizedAttempts; ++attempt) {
    if ((ended = ctx.Err())) return std::nullopt;
    std::vector<uint8_t> buffer(size);
    uint32_t got = size;
    const uint32_t code = call(buffer, got);
    if (code == 0) {
      if (got < kMinTableBytes || got > buffer.size()) return std::nullopt;
      buffer.resize(got);
      return buffer;
    }
    if (code != platform::net::kTcpTableInsufficientBuffer || !SizeInRange(got)) {
      return std::nullopt;
    }
    size = got;
  }
  return std::nullopt;
}

}  // namespace

Status checkDNSProxyOwner(const Context& ctx, const netaddr::Address& address, int port,
                          const EngineStateFunc& engine, const TcpListenerTableCall& given) {
  if (!engine || !address.Is4() || address.ToString() != "127.0.0.1" || port <= 0 ||
      port > 65535) {
    return ErrDNSProxyOwnership;
  }
  const TcpListenerTableCall table = given ? given : TcpListenerTableCall(
      [](std::span<uint8_t> buffer, uint32_t& size) {
        return platform::net::GetTcpListenerTable4(buffer, size);
      });
  const EngineProcessState before = engine();
  if (!before.Running || before.PID <= 0) return ErrDNSProxyOwnership;
  if (Status live = ctx.Check(); !live) return live;

  std::optional<Error> ended;
  std::optional<std::vector<uint8_t>> bytes = ReadTable(ctx, table, ended);
  if (ended) return *ended;
  if (!bytes) return ErrDNSProxyOwnership;
  const uint32_t count = LE32(bytes->data());
  if (uint64_t{kMinTableBytes} + uint64_t{kRowBytes} * count > bytes->size())
    return ErrDNSProxyOwnership;
  int matches = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* row = bytes->data() + kMinTableBytes + kRowBytes * i;
    const int local_port = row[8] << 8 | row[9];
    if (LE32(row) != kStateListen || local_port != port) continue;
    const std::array<uint8_t, 4> local{row[4], row[5], row[6], row[7]};
    const netaddr::Address listener = netaddr::Address::FromV4(local);
    // A listener on every address answers other hosts too, whoever owns it.
    if (listener.IsUnspecified()) return ErrDNSProxyOwnership;
    if (listener != address) continue;
    if (static_cast<platform::ProcessId>(LE32(row + 20)) != before.PID) {
      return ErrDNSProxyOwnership;
    }
    ++matches;
  }
  const EngineProcessState after = engine();
  if (matches != 1 || !after.Running || after.PID != before.PID) return ErrDNSProxyOwnership;
  return ctx.Check();
}

}  // namespace vantora::networkhost::dns
