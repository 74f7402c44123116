// One socket row of the owner tables, as both halves of the socket owner port produce it before
// it is written in the system's layout (socket_owners.h).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "client/runtime/platform/net/socket_owners.h"

namespace vantora::platform::net {

struct SocketOwnerRow {
  std::array<uint8_t, 16> local{};  // network order; the first 4 bytes for IPv4
  uint16_t local_port = 0;
  std::array<uint8_t, 16> remote{};
  uint16_t remote_port = 0;
  uint32_t state = 0;  // MIB_TCP_STATE; 0 for UDP
  uint32_t pid = 0;
};

// The system's own sockets of `table` (Linux: from /proc), one row per holder.
std::vector<SocketOwnerRow> SystemSocketOwnerRows(SocketTable table);

}  // namespace vantora::platform::net
