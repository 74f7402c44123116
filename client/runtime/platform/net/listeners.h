// Who listens on a TCP port: the listening sockets of the machine with the processes that hold
// them, and the IPv4 listener table in the layout the IP helper's GetExtendedTcpTable gives for
// TCP_TABLE_OWNER_PID_LISTENER, so a caller that decides from that table reads the same bytes on
// every platform. Both read the system's tables afresh on every call and keep nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/base/process_id.h"

namespace vantora::platform::net {

// One listening socket: its local address and port, and every process that holds it open
// (none when no holder could be seen).
struct ListeningSocket {
  netaddr::Address address;
  int port = 0;
  std::vector<ProcessId> owners;
};

// The listening TCP sockets (IPv4 and IPv6) on `port`.
std::vector<ListeningSocket> ListeningTcpSockets(int port);

// The same sockets with one process looked for among their holders: each socket's owners are
// {`holder`} where that process holds it and empty otherwise, whoever else holds it (with a
// `holder` of 0, empty everywhere). Only that process's handles are read, not every process's.
std::vector<ListeningSocket> ListeningTcpSocketsHeldBy(int port, ProcessId holder);

// IPv4 listeners in the table layout of MIB_TCPTABLE_OWNER_PID: a 32-bit entry count, then one
// 24-byte row per socket and owner (state 2, local address in network order, the port's
// big-endian value in the first two bytes of its field, remote address and port 0, the owner's
// process id), every field 32-bit little-endian. With `buffer` smaller than the table: 122
// (ERROR_INSUFFICIENT_BUFFER) and the needed size in `size`; else 0, the table in `buffer` and
// its length in `size`. A buffer too small for one row per listening socket (an empty one, to ask
// for the size) is answered without looking for the sockets' processes: the size then assumes
// one holder per socket, and a call with a buffer of that size may answer 122 again with the
// size the holders need.
inline constexpr uint32_t kTcpTableInsufficientBuffer = 122;
uint32_t GetTcpListenerTable4(std::span<uint8_t> buffer, uint32_t& size);

}  // namespace vantora::platform::net
