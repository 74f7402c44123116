// Reading /proc/<pid>/stat: the facts that identify a process (start time, parent, group,
// session, state). Parsing and reading use no allocation, so a forked child may call them.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantora::platform {

struct ProcStat {
  int pid = 0;
  char state = '?';  // 'R', 'S', 'Z' (exited, not yet reaped), 'X' …
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
  // Clock ticks after boot at which the process started: with the pid, an exact identity
  // that survives pid reuse.
  uint64_t start_ticks = 0;
  char comm[32] = {};  // the kernel's short name, NUL-terminated (at most 15 bytes used)

  // Exited: a zombie or a dead task still visible under /proc.
  bool Exited() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// Parses the text of /proc/<pid>/stat. The name may hold spaces and parentheses: fields are
// counted from the last ')'.
bool ParseProcStat(std::string_view text, ProcStat* out);

// Reads /proc/<pid>/stat with plain system calls. Returns 0 or an errno value (ENOENT when the
// process is gone).
int ReadProcStat(int pid, ProcStat* out);

}  // namespace vantora::platform
