// Linux: the kernel's socket tables under /proc/net and the processes that hold each socket,
// shared by the listener and socket owner ports.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/base/process_id.h"

namespace vantora::platform::net {

// One line of /proc/net/{tcp,tcp6,udp,udp6}.
struct ProcSocketLine {
  netaddr::Address local;
  int local_port = 0;
  netaddr::Address remote;
  int remote_port = 0;
  unsigned state = 0;  // the kernel's TCP state (0x0A listening); 7 for an unconnected UDP socket
  unsigned long inode = 0;
};

// The lines of one table (`path` such as "/proc/net/tcp"); none when it cannot be read.
std::vector<ProcSocketLine> ReadProcSocketTable(const char* path);

// The processes holding each of `inodes` open, in pid order, each once.
std::map<unsigned long, std::vector<ProcessId>> SocketHolders(const std::set<unsigned long>& inodes);

// Which of `inodes` the one process `pid` holds open, from its own descriptors alone (none for a
// pid of 0 or below, or a process whose descriptors cannot be read).
std::set<unsigned long> SocketsHeldBy(ProcessId pid, const std::set<unsigned long>& inodes);

}  // namespace vantora::platform::net
