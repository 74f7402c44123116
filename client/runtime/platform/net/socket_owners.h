// The machine's TCP and UDP sockets with the process that owns each, as the IP helper's
// GetExtendedTcpTable (TCP_TABLE_OWNER_PID_ALL) and GetExtendedUdpTable (UDP_TABLE_OWNER_PID)
// give them: one table per protocol and family, in the system's binary layout, so the code that
// decodes a table reads the same bytes on every platform. Each call reads the system afresh and
// keeps nothing.
#pragma once

#include <cstdint>
#include <span>

namespace vantora::platform::net {

enum class SocketTable : uint8_t { kTcp4, kTcp6, kUdp4, kUdp6 };

// Row sizes of the four layouts (MIB_TCPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID,
// MIB_UDPROW_OWNER_PID, MIB_UDP6ROW_OWNER_PID).
inline constexpr uint32_t kTcp4OwnerRowBytes = 24;
inline constexpr uint32_t kTcp6OwnerRowBytes = 56;
inline constexpr uint32_t kUdp4OwnerRowBytes = 12;
inline constexpr uint32_t kUdp6OwnerRowBytes = 28;

// TCP states as the tables write them (MIB_TCP_STATE).
inline constexpr uint32_t kTcpStateListen = 2;
inline constexpr uint32_t kTcpStateEstablished = 5;

inline constexpr uint32_t kSocketTableInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER

// Fills `buffer` with the table: a 32-bit little-endian row count, then the rows (addresses in
// network order, each port the big-endian value in the first two bytes of a 32-bit field, state
// and owning process id 32-bit little-endian; IPv6 rows carry zero scope ids). A socket that
// several processes hold open gives one row per holder; one whose holder cannot be seen gives a
// row with process id 0. With `buffer` smaller than the table: 122 and the needed size in `size`;
// else 0, with the table's length in `size`.
//
// Linux: /proc/net/{tcp,tcp6,udp,udp6}, holders from the socket inodes under /proc/<pid>/fd.
// The emulated machine adds the rows listed in <machine root>/net/sockets.json
// ({"tcp4": [{"local": "10.0.0.2:5000", "remote": "192.0.2.1:443", "state": 5, "pid": 42}],
// "udp6": [{"local": "[::1]:53", "pid": 7}]}; a missing file adds none, one that does not read
// adds none either).
uint32_t GetSocketOwnerTable(SocketTable table, std::span<uint8_t> buffer, uint32_t& size);

}  // namespace vantora::platform::net
