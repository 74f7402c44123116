// Linux: /proc/net socket tables and the socket inodes held open under /proc/<pid>/fd.
#include "client/runtime/platform/net/proc_sockets_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/runtime/platform/base/file_handle.h"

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

// Calls `held` with each of `inodes` that the open descriptor folder `fds` (/proc/<pid>/fd)
// holds, once per descriptor; closes `fds`.
template <typename Held>
void ScanHeldSockets(DIR* fds, const std::set<unsigned long>& inodes, Held&& held) {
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

// The descriptor folder of the /proc entry open as `entry`; null when it cannot be read (the
// process is gone or not ours).
DIR* OpenDescriptors(const platform::FileHandle& entry) {
  platform::FileHandle fds(::openat(entry.fd(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds.valid()) return nullptr;
  DIR* dir = ::fdopendir(fds.fd());
  if (dir != nullptr) fds.Release();
  return dir;
}

// Whether the /proc entry open as `entry` is the process `pid` itself and not one of a process's
// threads: /proc answers a thread's id too, with its whole process's descriptors.
bool IsProcess(const platform::FileHandle& entry, ProcessId pid) {
  platform::FileHandle status(::openat(entry.fd(), "status", O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return false;
  std::array<char, 4096> text{};
  size_t size = 0;
  while (size < text.size() - 1) {
    const ssize_t n = ::read(status.fd(), text.data() + size, text.size() - 1 - size);
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  const char* tgid = std::strstr(text.data(), "\nTgid:");
  return tgid != nullptr && std::strtol(tgid + 6, nullptr, 10) == static_cast<long>(pid);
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
    DIR* fds = ::opendir((std::string("/proc/") + entry->d_name + "/fd").c_str());
    if (fds == nullptr) continue;
    ScanHeldSockets(fds, inodes, [&](unsigned long inode) {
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
  // The entry is held open while it is checked and read, so both are of one process.
  const platform::FileHandle entry(
      ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!entry.valid() || !IsProcess(entry, pid)) return held;
  DIR* fds = OpenDescriptors(entry);
  if (fds == nullptr) return held;
  ScanHeldSockets(fds, inodes, [&](unsigned long inode) { held.insert(inode); });
  return held;
}

}  // namespace vantora::platform::net
