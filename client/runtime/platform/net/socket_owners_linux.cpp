// Linux half of the socket owner port: the kernel's socket tables and their holders.
#include <algorithm>
#include <array>
#include <set>

#include "client/runtime/platform/net/proc_sockets_linux.h"
#include "client/runtime/platform/net/socket_owners_rows.h"

namespace vantora::platform::net {
namespace {

// The kernel's TCP states (include/net/tcp_states.h, 1 to 12) as MIB_TCP_STATE values.
uint32_t MibTcpState(unsigned kernel) {
  static constexpr std::array<uint32_t, 13> kStates = {0, 5, 3, 4, 6, 7, 11, 1, 8, 9, 2, 10, 4};
  // Kernel state 1 gives 5 (kTcpStateEstablished) and 10 gives 2 (kTcpStateListen). The bound
  // check keeps a number past 12 from reading beyond the array; it gives 0.
  return kernel < kStates.size() ? kStates[kernel] : 0;
}

const char* ProcTable(SocketTable table) {
  switch (table) {
    case SocketTable::kTcp4: return "/proc/net/tcp";
    case SocketTable::kTcp6: return "/proc/net/tcp6";
    case SocketTable::kUdp4: return "/proc/net/udp";
    case SocketTable::kUdp6: return "/proc/net/udp6";
  }
  return "/proc/net/tcp";
}

// An IPv4 address fills the first 4 bytes and leaves the rest zero, the form SocketOwnerRow
// expects.
std::array<uint8_t, 16> Bytes16(const netaddr::Address& a) {
  std::array<uint8_t, 16> out{};
  std::ranges::copy(a.Bytes(), out.begin());
  return out;
}

}  // namespace

std::vector<SocketOwnerRow> SystemSocketOwnerRows(SocketTable table) {
  const bool tcp = table == SocketTable::kTcp4 || table == SocketTable::kTcp6;
  const std::vector<ProcSocketLine> lines = ReadProcSocketTable(ProcTable(table));
  // The inodes are gathered first so that one SocketHolders call serves the whole table. Inode 0
  // marks a socket no longer tied to a file, such as one in TIME_WAIT, so there is no holder to
  // look for.
  std::set<unsigned long> inodes;
  for (const ProcSocketLine& line : lines) {
    if (line.inode != 0) inodes.insert(line.inode);
  }
  const std::map<unsigned long, std::vector<ProcessId>> holders = SocketHolders(inodes);
  std::vector<SocketOwnerRow> rows;
  for (const ProcSocketLine& line : lines) {
    SocketOwnerRow row;
    row.local = Bytes16(line.local);
    row.local_port = static_cast<uint16_t>(line.local_port);
    if (tcp) {
      row.remote = Bytes16(line.remote);
      row.remote_port = static_cast<uint16_t>(line.remote_port);
      row.state = MibTcpState(line.state);
    }
    auto held = holders.find(line.inode);
    if (held == holders.end() || held->second.empty()) {
      rows.push_back(row);  // no holder seen: pid 0
      continue;
    }
    // The same row is pushed again with another pid: a socket shared by two processes after a fork
    // gives two rows that differ in pid alone.
    for (ProcessId pid : held->second) {
      row.pid = static_cast<uint32_t>(pid);
      rows.push_back(row);
    }
  }
  return rows;
}

}  // namespace vantora::platform::net
