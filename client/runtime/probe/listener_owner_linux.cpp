// Linux: listening sockets come from /proc/net/tcp and tcp6 (state 0A), their owners from the
// socket inodes held open under /proc/<pid>/fd.
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/runtime/probe/errors.h"
#include "client/runtime/probe/listener_owner.h"

namespace vantora::probe {
namespace {

// The table prints the state as two hex digits, so it is compared as text.
constexpr std::string_view kListenState = "0A";

// An address of /proc/net/tcp{,6} that a connection to 127.0.0.1 can reach: 127.0.0.1 or the
// any-address (IPv4), :: or ::ffff:127.0.0.1 (IPv6).
bool ReachableFromLoopback(const std::string& hex) {
  if (hex.size() == 8) {
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    return a.s_addr == htonl(INADDR_LOOPBACK) || a.s_addr == htonl(INADDR_ANY);
  }
  if (hex.size() == 32) {
    in6_addr a{};
    // An IPv6 address is four such words of 8 digits each, converted separately.
    for (int i = 0; i < 4; ++i) {
      a.s6_addr32[i] =
          static_cast<uint32_t>(std::strtoul(hex.substr(i * 8, 8).c_str(), nullptr, 16));
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr32[3] == htonl(INADDR_LOOPBACK);
  }
  return false;
}

// Inodes of the sockets listening on the port.
std::set<unsigned long> ListeningInodes(int port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that cannot be opened, as tcp6 without IPv6, yields no lines and adds nothing.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      // Fields are told apart by position; the queue pair and the timer pair are each joined by a
      // colon and so read as one word.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (!fields || state != kListenState) continue;
      size_t colon = local.find(':');
      if (colon == std::string::npos) continue;
      // The port is plain hex in reading order: "1F90" is 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      if (!ReachableFromLoopback(local.substr(0, colon))) continue;
      inodes.insert(inode);
    }
  }
  return inodes;
}

// Returns an empty set when the descriptor folder cannot be opened, for instance because the
// process has gone or access is denied. The caller then reports the listener as not owned.
std::set<unsigned long> SocketInodesOf(pid_t pid) {
  std::set<unsigned long> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return inodes;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    // readlinkat adds no terminator, so one byte is held back for it. A descriptor closed since it
    // was listed fails here and is skipped.
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    // Only links of the form "socket:[12345]" match; files and pipes do not.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(d);
  return inodes;
}

}  // namespace

Status CheckLoopbackListenerOwner(int port, platform::ProcessId pid) {
  std::set<unsigned long> listening = ListeningInodes(port);
  if (listening.empty() || pid <= 0) return Error(kProxyListenerNotOwned);
  std::set<unsigned long> owned = SocketInodesOf(pid);
  // One foreign socket is enough to fail: with 101 and 102 listening and only 101 held by `pid`,
  // the result is an error.
  for (unsigned long inode : listening) {
    if (inode == 0 || owned.count(inode) == 0) return Error(kProxyListenerNotOwned);
  }
  return OkStatus();
}

bool LoopbackListenerExists(int port) { return !ListeningInodes(port).empty(); }

}  // namespace vantora::probe
