// Linux: /proc/net socket tables and the socket inodes held open under /proc/<pid>/fd.
#include "client/runtime/platform/net/proc_sockets_linux.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vantora::platform::net {
namespace {

// The address of a /proc/net line: 32-bit words in host order, as the kernel prints.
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

// "ADDRESS:PORT" of a /proc/net line.
bool ProcEndpoint(const std::string& text, netaddr::Address& address, int& port) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::optional<netaddr::Address> parsed = ProcAddress(text.substr(0, colon));
  if (!parsed) return false;
  address = *parsed;
  port = static_cast<int>(std::strtol(text.c_str() + colon + 1, nullptr, 16));
  return true;
}

}  // namespace

std::vector<ProcSocketLine> ReadProcSocketTable(const char* path) {
  std::vector<ProcSocketLine> lines;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (!fields) continue;
    ProcSocketLine row;
    if (!ProcEndpoint(local, row.local, row.local_port) ||
        !ProcEndpoint(remote, row.remote, row.remote_port)) {
      continue;
    }
    row.state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
    row.inode = inode;
    lines.push_back(row);
  }
  return lines;
}

namespace {

// Calls `held` with each of `inodes` that the descriptor folder `fd_dir` (/proc/<pid>/fd) holds,
// once per descriptor; nothing when the folder cannot be read (the process is gone or not ours).
template <typename Held>
void ScanHeldSockets(const std::string& fd_dir, const std::set<unsigned long>& inodes,
                     Held&& held) {
  DIR* fds = ::opendir(fd_dir.c_str());
  if (fds == nullptr) return;
  while (dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) != 1 || !inodes.contains(inode)) continue;
    held(inode);
  }
  ::closedir(fds);
}

}  // namespace

std::map<unsigned long, std::vector<ProcessId>> SocketHolders(
    const std::set<unsigned long>& inodes) {
  std::map<unsigned long, std::vector<ProcessId>> holders;
  if (inodes.empty()) return holders;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return holders;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ScanHeldSockets(std::string("/proc/") + entry->d_name + "/fd", inodes,
                    [&](unsigned long inode) {
                      std::vector<ProcessId>& owners = holders[inode];
                      if (owners.empty() || owners.back() != static_cast<ProcessId>(pid)) {
                        owners.push_back(static_cast<ProcessId>(pid));
                      }
                    });
  }
  ::closedir(proc);
  return holders;
}

std::set<unsigned long> SocketsHeldBy(ProcessId pid, const std::set<unsigned long>& inodes) {
  std::set<unsigned long> held;
  if (pid <= 0 || inodes.empty()) return held;
  ScanHeldSockets("/proc/" + std::to_string(pid) + "/fd", inodes,
                  [&](unsigned long inode) { held.insert(inode); });
  return held;
}

}  // namespace vantora::platform::net
