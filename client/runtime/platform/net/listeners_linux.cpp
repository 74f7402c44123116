// Linux: listening sockets come from /proc/net/tcp and tcp6 (state 0A), their holders from the
// socket inodes held open under /proc/<pid>/fd.
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "client/runtime/platform/net/listeners.h"

namespace vantora::platform::net {
namespace {

constexpr std::string_view kListenState = "0A";

// The address of a /proc/net/tcp{,6} line: 32-bit words in host order, as the kernel prints.
std::optional<netaddr::Address> ProcAddress(const std::string& hex) {
  if (hex.size() == 8) {
    const uint32_t word = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &word, 4);
    return netaddr::Address::FromV4(bytes);
  }
  if (hex.size() == 32) {
    std::array<uint8_t, 16> bytes;
    for (int i = 0; i < 4; ++i) {
      const uint32_t word =
          static_cast<uint32_t>(std::strtoul(hex.substr(i * 8, 8).c_str(), nullptr, 16));
      std::memcpy(bytes.data() + i * 4, &word, 4);
    }
    return netaddr::Address::FromV6(bytes);
  }
  return std::nullopt;
}

// inode -> socket, for the sockets listening on the port.
std::map<unsigned long, ListeningSocket> ListeningInodes(int port, bool ipv6_too) {
  std::map<unsigned long, ListeningSocket> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (!ipv6_too && std::string_view(table).ends_with('6')) continue;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (!fields || state != kListenState) continue;
      const size_t colon = local.find(':');
      if (colon == std::string::npos) continue;
      const int local_port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
      if (port != 0 && local_port != port) continue;
      std::optional<netaddr::Address> address = ProcAddress(local.substr(0, colon));
      if (!address) continue;
      found[inode] = ListeningSocket{*address, local_port, {}};
    }
  }
  return found;
}

// Adds each process holding one of the sockets as an owner.
void FindOwners(std::map<unsigned long, ListeningSocket>& sockets) {
  if (sockets.empty()) return;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string dir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
      auto it = sockets.find(inode);
      if (it == sockets.end()) continue;
      auto& owners = it->second.owners;
      if (owners.empty() || owners.back() != static_cast<ProcessId>(pid)) {
        owners.push_back(static_cast<ProcessId>(pid));
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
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

uint32_t GetTcpListenerTable4(std::span<uint8_t> buffer, uint32_t& size) {
  std::map<unsigned long, ListeningSocket> sockets = ListeningInodes(0, /*ipv6_too=*/false);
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
