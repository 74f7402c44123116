// Linux: listening sockets come from /proc/net/tcp and tcp6 (state 0A), their holders from the
// socket inodes held open under /proc/<pid>/fd.
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "client/runtime/platform/net/listeners.h"
#include "client/runtime/platform/net/proc_sockets_linux.h"

namespace vantora::platform::net {
namespace {

constexpr unsigned kListenState = 0x0A;

// inode -> socket, for the sockets listening on the port.
std::map<unsigned long, ListeningSocket> ListeningInodes(int port, bool ipv6_too) {
  std::map<unsigned long, ListeningSocket> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (!ipv6_too && std::string_view(table).ends_with('6')) continue;
    for (const ProcSocketLine& line : ReadProcSocketTable(table)) {
      if (line.state != kListenState) continue;
      if (port != 0 && line.local_port != port) continue;
      found[line.inode] = ListeningSocket{line.local, line.local_port, {}};
    }
  }
  return found;
}

// Adds each process holding one of the sockets as an owner.
void FindOwners(std::map<unsigned long, ListeningSocket>& sockets) {
  std::set<unsigned long> inodes;
  for (const auto& [inode, socket] : sockets) inodes.insert(inode);
  for (auto& [inode, owners] : SocketHolders(inodes)) sockets[inode].owners = std::move(owners);
}

void PutLE32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<ListeningSocket> ListeningTcpSockets(int port) {
  std::map<unsigned long, ListeningSocket> sockets = ListeningInodes(port, /*ipv6_too=*/true);
  FindOwners(sockets);
  std::vector<ListeningSocket> out;
  for (auto& [inode, socket] : sockets) out.push_back(std::move(socket));
  return out;
}

std::vector<ListeningSocket> ListeningTcpSocketsHeldBy(int port, ProcessId holder) {
  std::map<unsigned long, ListeningSocket> sockets = ListeningInodes(port, /*ipv6_too=*/true);
  std::set<unsigned long> inodes;
  for (const auto& [inode, socket] : sockets) inodes.insert(inode);
  const std::set<unsigned long> held = SocketsHeldBy(holder, inodes);
  std::vector<ListeningSocket> out;
  for (auto& [inode, socket] : sockets) {
    if (held.contains(inode)) socket.owners.push_back(holder);
    out.push_back(std::move(socket));
  }
  return out;
}

uint32_t GetTcpListenerTable4(std::span<uint8_t> buffer, uint32_t& size) {
  std::map<unsigned long, ListeningSocket> sockets = ListeningInodes(0, /*ipv6_too=*/false);
  // Every socket takes at least one row. A buffer too small for that is answered from the socket
  // table alone: finding the holders walks every process's descriptors, and a caller that only
  // asks for the size should not pay for it.
  const uint32_t least = static_cast<uint32_t>(4 + 24 * sockets.size());
  if (buffer.size() < least) {
    size = least;
    return kTcpTableInsufficientBuffer;
  }
  FindOwners(sockets);
  std::vector<std::array<uint8_t, 24>> rows;
  for (const auto& [inode, socket] : sockets) {
    std::vector<ProcessId> owners = socket.owners;
    if (owners.empty()) owners.push_back(0);
    for (ProcessId owner : owners) {
      std::array<uint8_t, 24> row{};
      PutLE32(row.data(), 2);  // MIB_TCP_STATE_LISTEN
      std::memcpy(row.data() + 4, socket.address.Bytes().data(), 4);
      row[8] = static_cast<uint8_t>(socket.port >> 8);
      row[9] = static_cast<uint8_t>(socket.port & 0xFF);
      PutLE32(row.data() + 20, static_cast<uint32_t>(owner));
      rows.push_back(row);
    }
  }
  const uint32_t needed = static_cast<uint32_t>(4 + 24 * rows.size());
  if (buffer.size() < needed) {
    size = needed;
    return kTcpTableInsufficientBuffer;
  }
  PutLE32(buffer.data(), static_cast<uint32_t>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    std::memcpy(buffer.data() + 4 + 24 * i, rows[i].data(), 24);
  }
  size = needed;
  return 0;
}

}  // namespace vantora::platform::net
